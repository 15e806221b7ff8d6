#!/usr/bin/env bash
# Builds the source tarball and runs R CMD check --as-cran on it, in a
# scratch directory.  Passes only with 0 errors, 0 warnings and no note other
# than the incoming-feasibility note of a new submission.
#
# Switched off, because they need network access beyond the package
# registries (a time server, the registry's own web pages, and the URLs in
# the documentation):
#   _R_CHECK_CRAN_INCOMING_REMOTE_=false  no look-ups of published versions,
#                                         of URLs or of DOIs
#   _R_CHECK_SYSTEM_CLOCK_=false          no query of a time server for the
#                                         "future file timestamps" check
# The PDF manual is built with R's Times fonts only (R_RD4PDF without
# inconsolata), so that Debian's basic LaTeX packages suffice.
# The check's own test run follows CRAN's settings (NOT_CRAN unset), so the
# snapshot tests skip there; tools/run-tests.R runs the full suite.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The build and check output stays for reading afterwards, in a directory of
# its own (or where SELVARIN_CHECK_LOG says).
log="${SELVARIN_CHECK_LOG:-$(mktemp -d "${TMPDIR:-/tmp}/selvarin-check.XXXXXX")/check.log}"

export _R_CHECK_CRAN_INCOMING_REMOTE_=false
export _R_CHECK_SYSTEM_CLOCK_=false
export R_RD4PDF="times,hyper"
unset NOT_CRAN
start=$(date +%s)
(
  cd "$work"
  R CMD build "$root" && R CMD check --as-cran Selvarin_*.tar.gz
) >"$log" 2>&1 || true
elapsed=$(( $(date +%s) - start ))

checklog=$(ls "$work"/Selvarin.Rcheck/00check.log 2>/dev/null || true)
if [ -z "$checklog" ]; then
  echo "R CMD check did not run (${elapsed}s); build output in $log:"
  tail -40 "$log"
  exit 1
fi
cp "$checklog" "${log%.log}-00check.log"
# Problem lines: "checking ... ERROR|WARNING|NOTE" (also when wrapped).
problems=$(grep -E '(ERROR|WARNING|NOTE)$' "$checklog" | grep -v '^Status:' || true)
extra=$(printf '%s\n' "$problems" | grep -v -E 'checking CRAN incoming feasibility .*NOTE$' | grep -v '^$' || true)
# The incoming-feasibility note may hold only the maintainer, "New
# submission" and, for a development version such as 0.1.0.9000 (what the
# repository carries between releases), "Version contains large components";
# a release drops the .9000 and with it that line.
incoming=$(sed -n '/checking CRAN incoming feasibility/,/^\* checking/p' "$checklog" |
  sed '1d;$d' |
  grep -v -E '^(Maintainer: |New submission$|Version contains large components \([0-9.]+\.9[0-9]{3}\)$|$)' ||
  true)
status=$(grep '^Status:' "$checklog" || echo "Status: unknown")
if [ -n "$extra" ] || [ -n "$incoming" ]; then
  echo "R CMD check --as-cran failed (${elapsed}s), $status; problems:"
  printf '%s\n' "$extra" "$incoming" | grep -v '^$'
  echo "--- 00check.log (kept in ${log%.log}-00check.log):"
  cat "$checklog"
  tests_out=$(ls "$work"/Selvarin.Rcheck/tests/testthat.Rout.fail 2>/dev/null || true)
  [ -n "$tests_out" ] && tail -60 "$tests_out"
  exit 1
fi
echo "R CMD check --as-cran: $status, ${elapsed}s (log in $log)."
