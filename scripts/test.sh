#!/usr/bin/env bash
# Builds and runs every test: the normal build, a build with AddressSanitizer
# and UndefinedBehaviorSanitizer, a ThreadSanitizer build of the threaded
# parts, and the fuzzers for a short while each.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh

jobs=$(nproc)
export CTEST_OUTPUT_ON_FAILURE=1

echo "== front end unit tests"
(cd ui && npm test --silent)

echo "== build and test (RelWithDebInfo)"
scripts/build.sh build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir build-test --parallel "$jobs" --timeout 600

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
  ctest --test-dir build-asan --parallel "$jobs" --timeout 900 -LE 'pipewire|long'

echo "== threaded tests (label 'threads') with ThreadSanitizer"
scripts/build.sh build-tsan -DCMAKE_BUILD_TYPE=Debug -DVX_SANITIZE=thread -DVX_BUILD_BENCH=OFF
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --parallel "$jobs" --timeout 900 -L threads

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
