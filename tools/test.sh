#!/usr/bin/env bash
# Sets up what is missing, installs the package, runs R CMD check --as-cran
# on the built tarball (tools/check.sh), the reliability checks
# (tools/reliability.sh: fuzz run, valgrind, sanitizers) and then the test
# suite against the installed package.  Ends with the line
# "Tests: N passed, N failed".
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
bash tools/check-warnings.sh
bash tools/install-package.sh
status=0
bash tools/check.sh || status=1
bash tools/reliability.sh || status=1
Rscript tools/run-tests.R || status=1
exit $status
