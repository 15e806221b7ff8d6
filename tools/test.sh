#!/usr/bin/env bash
# Sets up what is missing, installs the package and runs the test suite
# against the installed package, after R CMD check --as-cran on the built
# tarball (tools/check.sh).  Ends with the line "Tests: N passed, N failed".
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
bash tools/check-warnings.sh
bash tools/install-package.sh
check_status=0
bash tools/check.sh || check_status=$?
tests_status=0
Rscript tools/run-tests.R || tests_status=$?
[ "$check_status" = 0 ] && [ "$tests_status" = 0 ]
