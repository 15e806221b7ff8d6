#!/usr/bin/env bash
# Installs what Selvarin needs to build and test: on Debian (as root) from the
# Debian archive, elsewhere from CRAN through the repositories R is set up with.
# Safe to run repeatedly: it installs only what is missing.
set -euo pipefail

# Debian packages, and the CRAN names of the same R packages for other systems.
# bench and MASS serve only the benchmark in bench/.
DEB_PKGS="r-base-dev r-cran-rcpp r-cran-rcpparmadillo r-cran-testthat r-cran-bench r-cran-mass"
CRAN_PKGS='c("Rcpp", "RcppArmadillo", "testthat", "bench", "MASS")'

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
