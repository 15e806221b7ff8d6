#!/usr/bin/env bash
# Builds and installs the package from this checkout into R's default library.
set -euo pipefail
cd "$(dirname "$0")/.."
log=$(mktemp "${TMPDIR:-/tmp}/selvarin-install.XXXXXX")
trap 'rm -f "$log"' EXIT
MAKEFLAGS="-j2" R CMD INSTALL --preclean --no-test-load . >"$log" 2>&1 || {
  cat "$log"
  exit 1
}
echo "Selvarin $(Rscript -e 'cat(format(packageVersion("Selvarin")))') installed."
