#!/usr/bin/env bash
# Builds the package with g++ and with clang++ under -Wall -Wextra -pedantic
# and fails if either compiler warns about anything, or is not installed
# (tools/install-deps.sh installs both).  Each build goes to a throw-away
# library so the normal installation is left alone.
set -euo pipefail
cd "$(dirname "$0")/.."
# Rcpp's and Armadillo's headers warn under these flags; as system headers
# (-isystem wins over the -I that R adds for LinkingTo) they stay quiet.
sys_inc=$(Rscript -e 'for (p in c("Rcpp", "RcppArmadillo")) cat("-isystem", system.file("include", package = p), "")')
status=0
for cxx in g++ clang++; do
  if ! command -v "$cxx" >/dev/null 2>&1; then
    echo "check-warnings: $cxx not found: install it (tools/install-deps.sh does)" >&2
    status=1; continue
  fi
  tmp=$(mktemp -d)
  flags="-O2 -Wall -Wextra -pedantic $sys_inc"
  printf 'CXX=%s\nCXX14=%s\nCXX17=%s\nCXXFLAGS=%s\nCXX14FLAGS=%s\nCXX17FLAGS=%s\n' \
    "$cxx" "$cxx" "$cxx" "$flags" "$flags" "$flags" > "$tmp/Makevars"
  mkdir -p "$tmp/lib"
  if ! R_MAKEVARS_USER="$tmp/Makevars" R CMD INSTALL --preclean --no-test-load -l "$tmp/lib" . >"$tmp/log" 2>&1; then
    cat "$tmp/log"; status=1
  elif grep -qiE "warning" "$tmp/log"; then
    grep -iE -B1 -A3 "warning" "$tmp/log"; status=1
  else
    echo "check-warnings: $cxx builds without warnings"
  fi
  rm -rf "$tmp"
done
exit $status
