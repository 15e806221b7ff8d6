#!/usr/bin/env bash
# The full CI run (.ci/run calls it): sets up what is missing, builds with
# g++ and clang++ under strict warnings (tools/check-warnings.sh), installs
# the package, runs R CMD check --as-cran on the built tarball
# (tools/check.sh), the reliability checks (tools/reliability.sh: fuzz run;
# the core's tests under valgrind, under the sanitizers and against a build
# without SIMD) and then the whole test suite against the installed package
# (tools/run-tests.R).  Ends with the line "Tests: N passed, N failed,
# N skipped".  For the quick loop while developing: bash tools/dev-test.sh.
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
