#!/usr/bin/env bash
# The full CI run (.ci/run calls it): sets up what is missing, builds with
# g++ and clang++ under strict warnings (tools/check-warnings.sh), installs
# the package, runs R CMD check --as-cran on the built tarball
# (tools/check.sh), the reliability checks (tools/reliability.sh: fuzz run;
# the core's tests under valgrind, under the sanitizers and against a build
# without SIMD) and then the whole test suite against the installed package
# (tools/run-tests.R), with a one-node Slurm running for the scheduler tests
# (tools/slurm.sh: about 1 s to start, stopped on the way out).  Ends with the
# line "Tests: N passed, N failed, N skipped".  For the quick loop while
# developing: bash tools/dev-test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
bash tools/check-warnings.sh
bash tools/install-package.sh
status=0
bash tools/check.sh || status=1
bash tools/reliability.sh || status=1
# A Slurm that does not start fails the run; its tests fail too, never skip.
# Stopped quietly, so that the summary stays the last line.
trap 'bash tools/slurm.sh stop >/dev/null 2>&1 || true' EXIT
bash tools/slurm.sh start || status=1
eval "$(bash tools/slurm.sh env)"
Rscript tools/run-tests.R || status=1
exit $status
