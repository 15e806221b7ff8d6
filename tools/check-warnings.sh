#!/usr/bin/env bash
# Builds the package with g++ and with clang++ under -Wall -Wextra -pedantic
# and fails if either compiler warns about anything.  Each build goes to a
# throw-away library so the normal installation is left alone.
set -euo pipefail
cd "$(dirname "$0")/.."
status=0
for cxx in g++ clang++; do
  if ! command -v "$cxx" >/dev/null 2>&1; then
    echo "check-warnings: $cxx not found, skipped"; continue
  fi
  tmp=$(mktemp -d)
  printf 'CXX=%s\nCXX14=%s\nCXX17=%s\nCXXFLAGS=-O2 -Wall -Wextra -pedantic\nCXX14FLAGS=-O2 -Wall -Wextra -pedantic\nCXX17FLAGS=-O2 -Wall -Wextra -pedantic\n' \
    "$cxx" "$cxx" "$cxx" > "$tmp/Makevars"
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
