#!/usr/bin/env bash
# The developer's loop: installs the package from this checkout into a
# temporary library and runs the unit tests against it (tools/run-tests.R),
# about two minutes on two cores.  No valgrind, no sanitizers, no
# R CMD check: those run in the full CI command, bash tools/test.sh.
#
#   bash tools/dev-test.sh              # every test file
#   bash tools/dev-test.sh 'fit|boot'   # test files whose names match
#
# The library is removed afterwards; R's own library is left alone.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d "${TMPDIR:-/tmp}/selvarin-dev.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lib"
start=$SECONDS
if ! MAKEFLAGS="-j2" R CMD INSTALL --no-test-load --library="$work/lib" . >"$work/install.log" 2>&1; then
  cat "$work/install.log"; exit 1
fi
echo "dev-test: installed in $((SECONDS - start)) s"
status=0
R_LIBS="$work/lib${R_LIBS:+:$R_LIBS}" SELVARIN_TEST_FILTER="${1:-}" Rscript tools/run-tests.R || status=1
echo "dev-test: $((SECONDS - start)) s in all"
exit $status
