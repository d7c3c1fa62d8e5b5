#!/usr/bin/env bash
# Walks the real program at random for a while and fails on a crash, a hang
# or a command that answers late: scripts/soak.sh SECONDS [BUILD_DIR].
# Needs the build's tests (vexmoor_soak); logs, core files and their
# backtraces stay in BUILD_DIR/soak.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:?usage: scripts/soak.sh SECONDS [BUILD_DIR]}
build=${2:-build-test}
work=${VX_SOAK_WORK:-"$build/soak"}
rm -rf "$work"
mkdir -p "$work"
# Sanitizer builds: the report goes to the work folder; leaks are the
# engine's business here, the ctest runs check ours.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1:log_path=$PWD/$work/asan}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:log_path=$PWD/$work/ubsan}
args=(--binary "$PWD/$build/tests/app/vexmoor_automation" --seconds "$seconds" --work "$work")
[ -n "${VX_SOAK_SEED:-}" ] && args+=(--seed "$VX_SOAK_SEED")
[ -n "${VX_SOAK_LIMIT_MS:-}" ] && args+=(--limit-ms "$VX_SOAK_LIMIT_MS")
status=0
"$build/tests/app/vexmoor_soak" "${args[@]}" || status=$?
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
