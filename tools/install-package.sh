#!/usr/bin/env bash
# Builds and installs the package from this checkout into R's default library.
set -euo pipefail
cd "$(dirname "$0")/.."
MAKEFLAGS="-j2" R CMD INSTALL --preclean --no-test-load . >/tmp/selvarin-install.log 2>&1 || {
  cat /tmp/selvarin-install.log
  exit 1
}
echo "Selvarin $(Rscript -e 'cat(format(packageVersion("Selvarin")))') installed."
