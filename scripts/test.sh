#!/usr/bin/env bash
# Builds the project and runs every test: once in the release configuration
# (warnings are errors) and once under AddressSanitizer and UBSan.
# Set HV_TEST_SKIP_SANITIZE=1 to run only the first configuration.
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
  run_config build-asan -DCMAKE_BUILD_TYPE=Debug -DHV_SANITIZE=ON -DHV_BUILD_BENCH=OFF
fi
