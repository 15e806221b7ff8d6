# The test files of the compiled core, as a filter for tools/run-tests.R
# (SELVARIN_TEST_FILTER): the routines' entry points and registration, the
# identity test against the literal loops, the censoring-weighted variant,
# the pseudo-inverse cases, the plain-R reference, and the locked-seed and
# exhausted-memory checks.  valgrind, the sanitizers and the no-SIMD build run
# these; the R layer's tests run once, in the normal test run.  Sourced by
# tools/valgrind.sh, tools/asan.sh and tools/no-simd.sh.
CORE_TESTS='^(entry-point|registration|identity|ipcw|pinv|qbridge|locked-seed|exhausted-memory)$'
