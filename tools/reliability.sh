#!/usr/bin/env bash
# The reliability checks that CI runs before the test suite:
#   1. the fuzz run against the installed package (40000 calls, fixed seeds),
#   2. the core's tests (tools/core-tests.sh) and a fuzz batch under valgrind
#      memcheck,
#   3. the core's tests and a fuzz batch built with AddressSanitizer and
#      UndefinedBehaviorSanitizer,
#   4. the core's tests, the identity test among them, against a build with
#      the SSE2 passes switched off (the scalar loops of other targets).
# The exhausted-memory check is part of the test suite itself
# (tests/testthat/test-exhausted-memory.R).  Runs every check even when one
# fails, prints one line per check with its time, and exits non-zero when any
# failed.  Expects the package to be installed (tools/install-package.sh).
set -uo pipefail
cd "$(dirname "$0")/.."

failed=0
step() {
  local name=$1
  shift
  local start=$SECONDS
  if "$@"; then
    echo "reliability: $name passed in $((SECONDS - start)) s"
  else
    echo "reliability: $name FAILED after $((SECONDS - start)) s"
    failed=1
  fi
}

step "fuzz" Rscript tools/fuzz.R
step "valgrind" bash tools/valgrind.sh
step "asan" bash tools/asan.sh
step "no-simd" bash tools/no-simd.sh
exit $failed
