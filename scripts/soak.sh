#!/usr/bin/env bash
# Walks the real program at random for a while and fails on a crash, a hang
# or a command that answers late: scripts/soak.sh SECONDS [BUILD_DIR].
# BUILD_DIR (a relative one is taken from the current folder; by default the
# repository's build-test) needs the build's tests (vexmoor_soak). Logs, core
# files and their backtraces go to the work folder: BUILD_DIR/soak, or
# $VX_SOAK_WORK when set; it is emptied at the start of each run.
set -euo pipefail
usage="usage: scripts/soak.sh SECONDS [BUILD_DIR]"
seconds=${1:?$usage}
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m -- "${2:-$repo/build-test}")
work=$(realpath -m -- "${VX_SOAK_WORK:-$build/soak}")
soak="$build/tests/app/vexmoor_soak"
if [ ! -x "$soak" ] || [ ! -x "$build/tests/app/vexmoor_automation" ]; then
  echo "soak: $build has no built tests (tests/app/vexmoor_soak); build it first, for example" \
    "scripts/build.sh build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo" >&2
  exit 2
fi
# A folder given in VX_SOAK_WORK is emptied only when an earlier soak made it.
if [ -n "${VX_SOAK_WORK:-}" ] && [ -n "$(ls -A "$work" 2>/dev/null)" ] &&
  [ ! -f "$work/.vx-soak" ]; then
  echo "soak: $work is not empty and not an earlier soak's work folder; choose another with" \
    "VX_SOAK_WORK" >&2
  exit 2
fi
rm -rf "$work"
mkdir -p "$work"
touch "$work/.vx-soak"
# Sanitizer builds: the report goes to the work folder; leaks are the
# engine's business here, the ctest runs check ours.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1:log_path=$work/asan}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:log_path=$work/ubsan}
args=(--binary "$build/tests/app/vexmoor_automation" --seconds "$seconds" --work "$work")
[ -n "${VX_SOAK_SEED:-}" ] && args+=(--seed "$VX_SOAK_SEED")
[ -n "${VX_SOAK_LIMIT_MS:-}" ] && args+=(--limit-ms "$VX_SOAK_LIMIT_MS")
status=0
"$soak" "${args[@]}" || status=$?
for f in "$work"/asan* "$work"/ubsan*; do
  [ -f "$f" ] && { echo "--- $f"; cat "$f"; status=1; }
done
# A sanitizer's report may also land in the program's own error output.
if grep -q -E "runtime error:|ERROR: (Address|Undefined|Leak)Sanitizer" "$work/program.log" 2>/dev/null; then
  echo "--- sanitizer report in $work/program.log:"
  grep -A40 -E "runtime error:|ERROR: (Address|Undefined|Leak)Sanitizer" "$work/program.log" | head -80
  status=1
fi
exit $status
