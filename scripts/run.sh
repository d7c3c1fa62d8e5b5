#!/usr/bin/env bash
# Builds Vexmoor and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
scripts/build.sh build -DCMAKE_BUILD_TYPE=Release -DVX_BUILD_TESTS=OFF -DVX_BUILD_BENCH=OFF
if [ -x build/src/app/vexmoor ]; then
  exec build/src/app/vexmoor
fi
echo "Vexmoor's libraries are built in build/; the window is not part of this build yet."
