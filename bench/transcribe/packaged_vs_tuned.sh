#!/usr/bin/env bash
# Decode speed of the packaged build against the build tuned to this
# processor, in one run:
#   bench/transcribe/packaged_vs_tuned.sh [TUNED_BUILD [PORTABLE_BUILD [ROUNDS]]]
# (defaults: build-test, build-package, 5). The tuned build links whisper with
# ggml's kernels compiled for this very processor (-march=native); the
# portable one is what the package holds: shared libraries that load the CPU
# variant ggml picks for this processor. Both run transcribe_bench's decodes
# (a model of tiny.en's dimensions, 5 s of audio) in turns, a fresh process
# each time, ROUNDS times; it prints each side's median and packaged / tuned.
# Builds transcribe_bench in both trees first (configuring a missing one as CI
# does) and holds /tmp/vx-bench.lock while it measures.
set -euo pipefail
cd "$(dirname "$0")/../.."
tuned=${1:-build-test}
portable=${2:-build-package}
rounds=${3:-5}
cases=(
  # one thread, the full audio context: steady on a busy machine
  'BM_Decode/audio_s:5/reduced:0/threads:1/'
  # four threads and the reduced context the transcription thread settles on
  'BM_DecodeThreads/threads:4/'
)

is_portable() { [ "$(sed -n 's/^VX_PORTABLE:BOOL=//p' "$1/CMakeCache.txt")" = ON ]; }
build() {
  local dir=$1
  shift
  if [ -f "$dir/CMakeCache.txt" ]; then
    cmake --build "$dir" --parallel "${VX_JOBS:-$(nproc)}" --target transcribe_bench >/dev/null
  else
    VX_TARGET=transcribe_bench scripts/build.sh "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" \
      >/dev/null
  fi
}
build "$tuned"
build "$portable" -DVX_PORTABLE=ON
is_portable "$tuned" && { echo "$tuned is a portable build, not a tuned one" >&2; exit 2; }
is_portable "$portable" || { echo "$portable is not a portable build (-DVX_PORTABLE=ON)" >&2; exit 2; }
declare -A bench=([tuned]="$tuned/bench/transcribe/transcribe_bench"
  [packaged]="$portable/bin/transcribe_bench")

out=$(mktemp -d /tmp/vx-packaged-vs-tuned.XXXXXX)
trap 'rm -rf "$out"' EXIT
exec 9>/tmp/vx-bench.lock
flock -w 3600 9
echo "load before: $(cat /proc/loadavg)"
for ((r = 1; r <= rounds; r++)); do
  # Alternate which side goes first, so neither always follows the other.
  sides=(tuned packaged)
  ((r % 2)) || sides=(packaged tuned)
  for c in "${!cases[@]}"; do
    for side in "${sides[@]}"; do
      # CSV: name,iterations,real_time,cpu_time,time_unit,...,label,...
      "${bench[$side]}" --benchmark_filter="^${cases[c]}" --benchmark_min_warmup_time=0.5 \
        --benchmark_format=csv 2>/dev/null | awk -F, -v side="$side" '
          /^"BM_/ { ms = $3; if ($5 == "us") ms /= 1000; if ($5 == "ns") ms /= 1e6
                    label = ""; for (i = 6; i <= NF; i++) if ($i ~ /kernels/) label = $i
                    gsub(/"/, "", label); printf "%s %.1f %s\n", side, ms, label }' \
        >>"$out/case$c"
    done
  done
done
echo "load after:  $(cat /proc/loadavg)"

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
for c in "${!cases[@]}"; do
  t=$(awk '$1 == "tuned" { print $2 }' "$out/case$c" | median)
  p=$(awk '$1 == "packaged" { print $2 }' "$out/case$c" | median)
  kt=$(awk '$1 == "tuned" { print $4; exit }' "$out/case$c")
  kp=$(awk '$1 == "packaged" { print $4; exit }' "$out/case$c")
  printf '%s (%d rounds)\n  tuned (%s): %s ms   packaged (%s): %s ms   packaged / tuned: %s\n' \
    "${cases[c]}" "$rounds" "$kt" "$t" "$kp" "$p" "$(awk -v p="$p" -v t="$t" 'BEGIN { printf "%.3f", p / t }')"
done
