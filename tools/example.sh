#!/usr/bin/env bash
# Sets up everything on a fresh machine, installs the package and runs the
# estimator on the bundled example data.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
bash tools/install-package.sh
Rscript tools/example.R
