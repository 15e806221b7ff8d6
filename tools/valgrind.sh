#!/usr/bin/env bash
# Runs the tests of the compiled core (tools/core-tests.sh) and a fuzz batch
# in R under valgrind memcheck (R -d valgrind), against a build of the package
# in a temporary library of its own (the normal install is left alone).  The
# R layer's tests call the core through the same two routines and run once,
# without valgrind, in the normal test run.  Passes only when valgrind
# reports no error at all, after the suppressions in tools/valgrind.supp
# (R's own, each explained there), and no leak whose stack passes through
# the package.
#
#   bash tools/valgrind.sh              # core tests + 600 fuzz calls
#   FUZZ_CALLS=0 bash tools/valgrind.sh
#   SELVARIN_TEST_FILTER=. bash tools/valgrind.sh   # the whole suite
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/core-tests.sh

WORK=$(mktemp -d "${TMPDIR:-/tmp}/selvarin-valgrind.XXXXXX")
LIB=$WORK/lib
LOGS=$WORK/logs
FUZZ_CALLS=${FUZZ_CALLS:-600}
SUPP="$PWD/tools/valgrind.supp"
mkdir -p "$LIB" "$LOGS"
command -v valgrind >/dev/null || { echo "valgrind: not installed" >&2; exit 1; }

# Built from a copy without object files, with the usual optimisation and
# debug information, so that valgrind sees the code users run.
SRC=$(mktemp -d)/Selvarin
mkdir -p "$SRC"
tar --exclude=.git --exclude='src/*.o' --exclude='src/*.so' -cf - . | tar -xf - -C "$SRC"
MAKEFLAGS="-j2" R CMD INSTALL --no-test-load --library="$LIB" "$SRC" >"$LOGS/install.log" 2>&1 \
  || { cat "$LOGS/install.log"; exit 1; }
rm -rf "$(dirname "$SRC")"

export R_LIBS="$LIB${R_LIBS:+:$R_LIBS}"
export SELVARIN_SANITIZER=valgrind
export SELVARIN_TEST_FILTER="${SELVARIN_TEST_FILTER:-$CORE_TESTS}"
VG="valgrind --tool=memcheck --error-exitcode=0 --track-origins=yes --leak-check=full --child-silent-after-fork=yes
    --show-leak-kinds=definite,indirect --errors-for-leak-kinds=none --num-callers=40
    --suppressions=$SUPP --log-file=$LOGS/vg-%p.log"

status=0
R -d "$VG" --vanilla --no-echo -f tools/run-tests.R >"$LOGS/tests.log" 2>&1 || status=1
tail -n 1 "$LOGS/tests.log" | sed 's/^/valgrind: core tests: /'
if [ "$FUZZ_CALLS" -gt 0 ]; then
  R -d "$VG" --vanilla --no-echo -f tools/fuzz-child.R --args 9100 "$FUZZ_CALLS" "$LOGS/fuzz.rds" \
    >"$LOGS/fuzz.log" 2>&1 || status=1
  Rscript -e 'r <- readRDS(commandArgs(TRUE)[1]); f <- r$failures
              cat(sprintf("valgrind: fuzz: %d calls, %s, memory growth %.2f Mb\n", r$calls,
                  paste(names(r$tally), r$tally, collapse = ", "), r$mem_growth_mb))
              if (length(f) || r$mem_growth_mb > 0.0625) { writeLines(f); quit(status = 1) }' \
    "$LOGS/fuzz.rds" || status=1
fi

# Every R process that ran under valgrind left a log; each must report zero
# errors, and no definitely or indirectly lost block may have been allocated
# by the package's code.
errors=0
logs=0
for f in "$LOGS"/vg-*.log; do
  logs=$((logs + 1))
  n=$(sed -n 's/.*ERROR SUMMARY: \([0-9]*\) errors.*/\1/p' "$f" | tail -n 1)
  if [ -z "$n" ]; then
    echo "valgrind: $f has no summary (process killed?)" >&2
    status=1
  elif [ "$n" -gt 0 ]; then
    errors=$((errors + n))
    grep -B2 -A30 "^==[0-9]*== [A-Z]" "$f" | head -n 80 >&2
  fi
  if awk '/are (definitely|indirectly) lost/ {rec = 1} rec && /Selvarin/ {found = 1} /^==[0-9]+== $/ {rec = 0}
          END {exit !found}' "$f"; then
    echo "valgrind: $f: memory lost from the package's code" >&2
    status=1
  fi
done
[ "$logs" -gt 0 ] || { echo "valgrind: no valgrind log written" >&2; status=1; }
[ "$errors" -eq 0 ] || status=1
if [ "$status" -ne 0 ]; then
  echo "valgrind: FAILED ($errors errors; logs in $LOGS)" >&2
  tail -n 20 "$LOGS/tests.log" >&2
  exit 1
fi
echo "valgrind: 0 errors in $logs R processes"
rm -rf "$WORK"
