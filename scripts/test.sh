#!/usr/bin/env bash
# Builds and runs every test: the normal build, a build with AddressSanitizer
# and UndefinedBehaviorSanitizer, a ThreadSanitizer build of the threaded
# parts, and the fuzzers for a short while each.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh

jobs=$(nproc)
export CTEST_OUTPUT_ON_FAILURE=1
# CI runners set CI, and this run is CI's as well: a test that cannot get a
# tool or server it needs (Xvfb, a sound server, WebDriver, a window manager)
# fails there and says what it waited for, instead of skipping.
export CI=true

# The only tests that may skip in this run, each with the reason it gives: they
# cannot judge on this machine's shape. Any other skip fails the run.
#   KernelMeter.SeesOnlyTheProcessorsOfTheAffinityMask measures how much of
#   half of this process's processors is idle: it needs two processors, and
#   processors that other work on the machine leaves idle for a moment.
allowed_skips=(
  "KernelMeter.SeesOnlyTheProcessorsOfTheAffinityMask	needs two processors"
  "KernelMeter.SeesOnlyTheProcessorsOfTheAffinityMask	other work keeps the processors busy"
)

# Runs CTest on the build tree $1 with the options that follow, then lists
# every test that skipped, with its reason: the cases that each test program
# names (VX_SKIP_LOG), those inside a program that CTest runs as one test
# included, and whatever CTest itself reports as skipped. Fails when a test
# failed or one skipped that allowed_skips does not name.
run_ctest() {
  local dir=$1
  shift
  local skips="$PWD/$dir/skips"
  rm -rf "$skips"
  mkdir -p "$skips"
  local rc=0
  VX_SKIP_LOG="$skips" ctest --test-dir "$dir" "$@" 2>&1 | tee "$skips/ctest.log" || rc=$?
  report_skips "$dir" "$skips" || rc=1
  return $rc
}

report_skips() {
  local dir=$1 skips=$2 bad=0 count=0 allowed entry name
  local -A recorded=()
  echo "== tests skipped in $dir"
  if [ -f "$skips/skipped.tsv" ]; then
    while IFS=$'\t' read -r program name server reason; do
      count=$((count + 1))
      recorded["$name"]=1
      allowed=""
      for entry in "${allowed_skips[@]}"; do
        if [ "$name" = "${entry%%$'\t'*}" ] && [[ "$reason" == "${entry#*$'\t'}"* ]]; then
          allowed=" (allowed: it cannot judge on this machine)"
        fi
      done
      [ -n "$allowed" ] || bad=1
      [ "$server" = - ] && server=""
      echo "  $name [$program${server:+, $server}]: $reason$allowed"
    done <"$skips/skipped.tsv"
  fi
  # A test CTest reports as skipped without a line of its own above.
  while read -r name; do
    [ -n "$name" ] || continue
    [ -n "${recorded[${name%/pipewire}]:-}" ] && continue
    count=$((count + 1))
    bad=1
    echo "  $name: skipped, and its program named no reason"
  done < <(sed -n 's/^.*Test *#[0-9]*: \([^ ]*\) .*\*\*\*Skipped.*$/\1/p' "$skips/ctest.log")
  [ "$count" -gt 0 ] || echo "  none"
  if [ "$bad" -ne 0 ]; then
    echo "FAILED: a test skipped in CI that is not allowed to: a skipped test did not run"
    return 1
  fi
}

echo "== front end unit tests"
(cd ui && npm test --silent)

echo "== build and test (RelWithDebInfo)"
scripts/build.sh build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_ctest build-test --parallel "$jobs" --timeout 600

echo "== soak: a random walk through the real program for 2 minutes"
scripts/soak.sh "${VX_SOAK_SECONDS:-120}" build-test

# The package is made of a portable build of its own, whose CPU variants are
# compiled here only.
echo "== portable build; install, package, install the package, decode on emulated processors, start it and remove it"
VX_TARGET=vx_package_step scripts/build.sh build-package -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVX_PORTABLE=ON
scripts/package_test.sh build-package

# The sound tests run on PipeWire here only: the sanitizer builds run them on PulseAudio.
# Tests labelled "long" (many rounds of the whole program) run here only too.
echo "== build and test with AddressSanitizer + UndefinedBehaviorSanitizer"
scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DVX_SANITIZE=address,undefined \
  -DVX_BUILD_BENCH=OFF
# Leaks inside GTK, WebKit and fontconfig are theirs, not ours.
lsan_options="print_suppressions=0"
[ -f tests/lsan.supp ] && lsan_options="$lsan_options:suppressions=$PWD/tests/lsan.supp"
LSAN_OPTIONS=$lsan_options ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_ctest build-asan --parallel "$jobs" --timeout 900 -LE 'pipewire|long'

echo "== threaded tests (label 'threads') with ThreadSanitizer"
scripts/build.sh build-tsan -DCMAKE_BUILD_TYPE=Debug -DVX_SANITIZE=thread -DVX_BUILD_BENCH=OFF
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_ctest build-tsan --parallel "$jobs" --timeout 900 -L threads

if ls fuzz/*/CMakeLists.txt >/dev/null 2>&1; then
  echo "== fuzzing"
  VX_TARGET=vx_fuzzers CC=clang CXX=clang++ scripts/build.sh build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVX_BUILD_TESTS=OFF -DVX_BUILD_BENCH=OFF -DVX_BUILD_FUZZ=ON \
    -DVX_SANITIZE=address,undefined "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link" \
    "-DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link"
  seconds=${VX_FUZZ_SECONDS:-60}
  pids=()
  for f in build-fuzz/fuzz/*/fuzz_*; do
    [ -x "$f" ] || continue
    name=$(basename "$f")
    mkdir -p "build-fuzz/corpus/$name"
    seeds=()
    [ -d "fuzz/seeds/$name" ] && seeds=("fuzz/seeds/$name")
    ( "$f" -max_total_time="$seconds" -print_final_stats=0 "build-fuzz/corpus/$name" "${seeds[@]}" \
        >"build-fuzz/$name.log" 2>&1 && echo "fuzz: $name ran ${seconds}s, no findings" ) &
    pids+=($!)
  done
  fail=0
  for p in "${pids[@]}"; do wait "$p" || fail=1; done
  if [ $fail -ne 0 ]; then
    for l in build-fuzz/*.log; do echo "--- $l"; tail -40 "$l"; done
    exit 1
  fi
fi
