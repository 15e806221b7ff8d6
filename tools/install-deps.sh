#!/usr/bin/env bash
# Installs what Selvarin needs to build and test: on Debian (as root) from the
# Debian archive, elsewhere from CRAN through the repositories R is set up with.
# Safe to run repeatedly: it installs only what is missing.
set -euo pipefail

# Debian packages, and the CRAN names of the same R packages for other systems.
DEB_PKGS="r-base-dev r-cran-rcpp r-cran-rcpparmadillo r-cran-testthat clang valgrind"
CRAN_PKGS='c("Rcpp", "RcppArmadillo", "testthat")'
# The R interface, its tests, vignettes and R CMD check --as-cran (broom brings
# the generics whose tidy() and glance() the curve has methods for; pandoc builds
# the vignette, LaTeX the PDF manual, tidy validates the HTML manual, qpdf
# checks PDF sizes and devscripts has checkbashisms for ./configure).
DEB_PKGS="$DEB_PKGS r-cran-formula r-cran-survival r-cran-knitr r-cran-rmarkdown
  r-cran-bench r-cran-withr r-cran-future r-cran-future.apply r-cran-progressr r-cran-mass r-cran-future.batchtools r-cran-batchtools r-cran-callr r-cran-processx r-cran-broom pandoc tidy texlive-latex-base texlive-latex-recommended
  texlive-fonts-recommended qpdf devscripts r-cran-kmsurv"
# A one-node Slurm for the scheduler tests (tools/slurm.sh), on Debian only.
DEB_PKGS="$DEB_PKGS slurm-wlm munge"
CRAN_PKGS='c("Rcpp", "RcppArmadillo", "testthat", "Formula", "survival", "knitr",
             "rmarkdown", "bench", "withr", "future", "future.apply", "progressr", "MASS",
             "future.batchtools", "batchtools", "callr", "processx", "broom", "generics",
             "KMsurv", "eha")'

if command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
  missing=""
  for p in $DEB_PKGS; do
    dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
  done
  if [ -n "$missing" ]; then
    echo "Installing Debian packages:$missing"
    apt-get update -qq </dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing </dev/null >/dev/null
  fi
else
  Rscript -e "pk <- $CRAN_PKGS; miss <- setdiff(pk, rownames(installed.packages()));
              if (length(miss)) install.packages(miss)"
fi

# eha (oldmort, for the real-data checks) is not in Debian's archive: from CRAN.
if ! Rscript -e 'quit(status = !requireNamespace("eha", quietly = TRUE))' >/dev/null 2>&1; then
  echo "Installing eha from CRAN"
  Rscript -e 'install.packages("eha", repos = "https://cloud.r-project.org", quiet = TRUE)' </dev/null >/dev/null 2>&1 ||
    echo "eha could not be installed; the checks on oldmort will be skipped"
fi
