#!/usr/bin/env bash
# Configures and builds one build tree: scripts/build.sh DIR [cmake options...]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1
shift
jobs=${VX_JOBS:-$(nproc)}
launcher=()
if command -v ccache >/dev/null 2>&1; then
  # The cache lives outside the clone, so a fresh clone and every build type
  # reuse what was compiled before; paths are taken relative to the clone.
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$dir" -G Ninja "${launcher[@]}" "$@" >/dev/null
cmake --build "$dir" --parallel "$jobs" ${VX_TARGET:+--target "$VX_TARGET"}
