#!/usr/bin/env bash
# Builds the project and runs every test: once in the release configuration
# with gcc (warnings are errors) and once with clang under AddressSanitizer and
# UBSan, so that both compilers' warnings hold for every file (clang also
# flags a status dropped from a virtual call, which gcc lets pass); then builds
# every fuzz target with clang (under both sanitizers) and replays its seeds
# and the reproducers of faults found so far (scripts/fuzz_replay.sh).
# Set HV_TEST_SKIP_SANITIZE=1 to run only the first configuration,
# HV_TEST_SKIP_FUZZ=1 to leave out the fuzz targets, and HV_FUZZ_SECONDS=N
# to let each fuzz target also fuzz for N seconds.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs="$(nproc)"

run_config() {
  local dir="$1"; shift
  cmake -S . -B "$dir" -G Ninja -DHV_WERROR=ON "$@"
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs")
}

run_config build -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ "${HV_TEST_SKIP_SANITIZE:-0}" != "1" ]; then
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  run_config build-asan-clang -DCMAKE_BUILD_TYPE=Debug -DHV_SANITIZE=ON -DHV_BUILD_BENCH=OFF \
             -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
fi
if [ "${HV_TEST_SKIP_FUZZ:-0}" != "1" ]; then
  cmake -S . -B build-fuzz -G Ninja -DHV_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DHV_BUILD_FUZZ=ON -DHV_BUILD_BENCH=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
  cmake --build build-fuzz -j "$jobs" --target hv_fuzz
  bash scripts/fuzz_replay.sh build-fuzz "${HV_FUZZ_SECONDS:-0}"
fi
