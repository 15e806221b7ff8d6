#!/usr/bin/env bash
# Sets up what is missing, installs the package and runs the test suite
# against the installed package.  Ends with the line "Tests: N passed, N failed".
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
bash tools/check-warnings.sh
bash tools/install-package.sh
Rscript tools/run-tests.R
