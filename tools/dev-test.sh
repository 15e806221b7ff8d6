#!/usr/bin/env bash
# The developer's loop: installs the package from this checkout into a
# temporary library and runs the unit tests against it (tools/run-tests.R),
# about a minute on two cores.  No valgrind, no sanitizers, no
# R CMD check: those run in the full CI command, bash tools/test.sh.  By
# default it leaves out the three slow files of the compiled core's and the
# parallel backends' checks (identity: 10,500 cases against the literal
# loops; exhausted-memory; boot-parallel: six future backends, killed
# workers and jobs, Ctrl-C), which CI always runs; --all keeps them. The
# Slurm tests among them need `bash tools/slurm.sh start` first (as root);
# without a Slurm they are skipped here and fail under CI.
#
#   bash tools/dev-test.sh              # the unit tests but the slow three
#   bash tools/dev-test.sh --all        # every test file (about 3 minutes)
#   bash tools/dev-test.sh 'fit|boot'   # test files whose names match
#
# The library is removed afterwards; R's own library is left alone.
set -euo pipefail
cd "$(dirname "$0")/.."
exclude="^(identity|exhausted-memory|boot-parallel)$"
if [ "${1:-}" = "--all" ]; then
  exclude=""
  shift
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/selvarin-dev.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lib"
start=$SECONDS
if ! MAKEFLAGS="-j2" R CMD INSTALL --no-test-load --library="$work/lib" . >"$work/install.log" 2>&1; then
  cat "$work/install.log"; exit 1
fi
echo "dev-test: installed in $((SECONDS - start)) s"
status=0
R_LIBS="$work/lib${R_LIBS:+:$R_LIBS}" SELVARIN_TEST_FILTER="${1:-}" \
  SELVARIN_TEST_EXCLUDE="$exclude" Rscript tools/run-tests.R || status=1
echo "dev-test: $((SECONDS - start)) s in all"
exit $status
