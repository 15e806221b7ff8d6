#!/usr/bin/env bash
# Builds the package with its SSE2 passes switched off (-DSELVARIN_NO_SIMD,
# the scalar loops that targets without SSE2 compile) into a temporary
# library, and runs the identity test and the other tests of the compiled
# core against that build.  The normal installation is left alone.
#
#   bash tools/no-simd.sh
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d "${TMPDIR:-/tmp}/selvarin-nosimd.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lib" "$work/src"

printf 'CPPFLAGS += -DSELVARIN_NO_SIMD\n' >"$work/Makevars"
# Built from a copy without object files, so that no SIMD object left in src/
# by a normal install is linked into this build (or the other way round).
tar --exclude=.git --exclude='src/*.o' --exclude='src/*.so' -cf - . | tar -xf - -C "$work/src"
if ! R_MAKEVARS_USER="$work/Makevars" MAKEFLAGS="-j2" \
     R CMD INSTALL --no-test-load --library="$work/lib" "$work/src" >"$work/install.log" 2>&1; then
  cat "$work/install.log"; exit 1
fi
# The macro must have reached every compile of the core.
if ! grep -E 'qbridge_core\.cpp' "$work/install.log" | grep -q -- '-DSELVARIN_NO_SIMD'; then
  echo "no-simd: -DSELVARIN_NO_SIMD did not reach the compiler" >&2
  cat "$work/install.log" >&2
  exit 1
fi
R_LIBS="$work/lib" Rscript -e 'p <- find.package("Selvarin"); if (!startsWith(p, commandArgs(TRUE)[1])) stop("loaded ", p)' "$work/lib" \
  || { echo "no-simd: the no-SIMD build is not the one R loads" >&2; exit 1; }
echo "no-simd: built with -DSELVARIN_NO_SIMD"
. tools/core-tests.sh
R_LIBS="$work/lib${R_LIBS:+:$R_LIBS}" SELVARIN_TEST_FILTER="${SELVARIN_TEST_FILTER:-$CORE_TESTS}" \
  Rscript tools/run-tests.R >"$work/tests.log" 2>&1 || { cat "$work/tests.log"; exit 1; }
tail -n 1 "$work/tests.log" | sed 's/^/no-simd: core tests: /'
