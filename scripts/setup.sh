#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build and test the project.
# Runs apt-get update once, and only when a package is missing. clang and
# its runtime library package (libFuzzer, the sanitizers) build the fuzz
# targets.
set -euo pipefail

packages=(cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev
          libgdal-dev libgeotiff-dev libtiff-dev proj-data libopenjp2-tools
          clang libclang-rt-14-dev)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
