#!/usr/bin/env bash
# Builds the package with gcc's AddressSanitizer and UndefinedBehaviorSanitizer
# into a temporary library of its own (the normal install is left alone),
# preloads the sanitizer runtime into an ordinary R, and runs the tests of the
# compiled core (tools/core-tests.sh) and a fuzz batch against that build.
# Passes only when both pass and the sanitizers wrote no report at all.
#
#   bash tools/asan.sh            # core tests + 4000 fuzz calls
#   FUZZ_CALLS=0 bash tools/asan.sh
#   SELVARIN_TEST_FILTER=. bash tools/asan.sh   # the whole suite
#
# R itself is not instrumented; the runtime intercepts its malloc and free,
# so an overrun of an R vector by the package is caught too.  LeakSanitizer
# checks every process at exit for C/C++ memory that nothing points to any
# more (a C++ object whose destructor an R error jumped over, for instance);
# its only suppression, in tools/lsan.supp, is for R's start-up script.
# Leaked R objects are still reachable from R and invisible to it: the
# exhausted-memory test and the fuzz run's memory check look for those.
set -euo pipefail
cd "$(dirname "$0")/.."

. tools/core-tests.sh

WORK=$(mktemp -d "${TMPDIR:-/tmp}/selvarin-asan.XXXXXX")
export LIB=$WORK/lib
LOGS=$WORK/logs
FUZZ_CALLS=${FUZZ_CALLS:-4000}
mkdir -p "$LIB" "$LOGS"

ASAN_RT=$(gcc -print-file-name=libasan.so)
if [ ! -e "$ASAN_RT" ]; then
  echo "asan: gcc's libasan.so not found" >&2
  exit 1
fi

MAKEVARS=$(mktemp)
cat >"$MAKEVARS" <<'EOF'
CXX = g++ -std=gnu++14 -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
CXXFLAGS = -g -O1
EOF
# Build from a copy without object files: objects left in src/ by a normal
# install would otherwise be linked as they are, and sanitizer objects left
# there would end up in the next normal install.  The package's own Makevars
# flags (-ffp-contract=off) are kept; CXX carries the sanitizer flags into
# the link step as well.
SRC=$(mktemp -d)/Selvarin
mkdir -p "$SRC"
tar --exclude=.git --exclude='src/*.o' --exclude='src/*.so' -cf - . | tar -xf - -C "$SRC"
R_MAKEVARS_USER="$MAKEVARS" MAKEFLAGS="-j2" R CMD INSTALL --no-test-load --library="$LIB" "$SRC" \
  >"$LOGS/install.log" 2>&1 || { cat "$LOGS/install.log"; exit 1; }
rm -rf "$MAKEVARS" "$(dirname "$SRC")"
grep -q "fsanitize=address" "$LOGS/install.log" || { echo "asan: flags not applied" >&2; exit 1; }

export R_LIBS="$LIB${R_LIBS:+:$R_LIBS}"
export SELVARIN_SANITIZER=asan
export SELVARIN_TEST_FILTER="${SELVARIN_TEST_FILTER:-$CORE_TESTS}"
# AddressSanitizer: every report goes to a file named after the process,
# children included.  UndefinedBehaviorSanitizer writes to the process's
# stderr whatever log_path says when it shares a process with ASan, so its
# checks are built unrecoverable: the first report aborts the process, which
# fails the test run or the fuzz batch, and the reports are also looked for
# in the captured output below.
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=0:log_path=$LOGS/asan"
export LSAN_OPTIONS="suppressions=$PWD/tools/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# The runs below must load this build, with the runtime in place.
ldd "$LIB/Selvarin/libs/Selvarin.so" >"$LOGS/ldd.txt"
grep -q libasan "$LOGS/ldd.txt" || { echo "asan: build not instrumented" >&2; exit 1; }
LD_PRELOAD="$ASAN_RT" Rscript -e 'library(Selvarin); p <- getLoadedDLLs()[["Selvarin"]][["path"]];
            if (!startsWith(p, Sys.getenv("LIB"))) stop("wrong build loaded: ", p)' \
  || { echo "asan: the instrumented build is not the one R loads" >&2; exit 1; }

status=0
LD_PRELOAD="$ASAN_RT" Rscript tools/run-tests.R >"$LOGS/tests.log" 2>&1 || status=1
tail -n 1 "$LOGS/tests.log" | sed 's/^/asan: core tests: /'
if [ "$FUZZ_CALLS" -gt 0 ]; then
  LD_PRELOAD="$ASAN_RT" Rscript tools/fuzz.R --calls "$FUZZ_CALLS" --batch 2000 --seed 7100 >"$LOGS/fuzz.log" 2>&1 || status=1
  tail -n 1 "$LOGS/fuzz.log" | sed 's/^/asan: /'
fi

reports=$(find "$LOGS" -name 'asan.*' | wc -l)
if [ "$reports" -gt 0 ]; then
  echo "asan: sanitizer reports:" >&2
  for f in "$LOGS"/asan.*; do head -n 40 "$f" >&2; done
  status=1
fi
if grep -h -A8 "runtime error:" "$LOGS"/*.log >&2; then
  echo "asan: undefined behaviour reported (above)" >&2
  status=1
fi
if [ "$status" -ne 0 ]; then
  echo "asan: FAILED (logs in $LOGS)" >&2
  tail -n 30 "$LOGS/tests.log" >&2
  [ -e "$LOGS/fuzz.log" ] && tail -n 30 "$LOGS/fuzz.log" >&2
  exit 1
fi
echo "asan: 0 sanitizer reports"
rm -rf "$WORK"
