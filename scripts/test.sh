#!/usr/bin/env bash
# Installs what the tests need (Debian 12, as root), builds the updater and
# runs the whole test suite: core unit tests, ZIP reader tests against
# archives made by independent tools, a short fuzzing run, the POSIX
# backend's tests, end-to-end runs of the real binary against nginx and a
# fault-injecting server on loopback, and the Windows build under wine64.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake g++ make pkg-config libgtest-dev libgmock-dev zlib1g-dev libcurl4-openssl-dev
  nginx-light openssl ca-certificates locales python3 time zip unzip p7zip-full libarchive-tools
  unicode-data
  clang libclang-rt-14-dev
  g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix libz-mingw-w64-dev
  wine64 fonts-wine xvfb imagemagick
)
bash scripts/install-packages.sh "${packages[@]}"

build=${TUVELU_TEST_BUILD_DIR:-build-test}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTUVELU_WERROR=ON >/dev/null
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" "$@"

# A short run of the ZIP reader's fuzzer; longer runs: tests/zip/run_fuzzer.sh SECONDS
bash tests/zip/run_fuzzer.sh 60 "${build}-fuzz"
