#!/usr/bin/env bash
# Installs what the tests need (Debian 12, as root), builds the updater and
# runs the whole test suite: core unit tests, ZIP reader tests against
# archives made by independent tools, a short fuzzing run, the POSIX
# backend's tests, end-to-end runs of the real binary against nginx and a
# fault-injecting server on loopback, the Windows build under wine64, and the
# i686 release under 32-bit Wine through QEMU user-mode emulation.
# Runs itself through sudo when started by a user other than root.
set -euo pipefail
source "$(dirname "$0")/as-root.sh"
run_as_root "it installs packages, and its tests trust a test CA and run 32-bit programs" \
  "$0" "$@"
cd "$(dirname "$0")/.."

packages=(
  cmake g++ make pkg-config libgtest-dev libgmock-dev zlib1g-dev libcurl4-openssl-dev libssl-dev
  nginx-light openssl ca-certificates locales python3 time zip unzip p7zip-full libarchive-tools
  curl iproute2 binutils-mingw-w64-i686
  apache2 caddy h2o lighttpd lighttpd-mod-openssl
  unicode-data strace zsync bsdiff
  clang libclang-rt-14-dev
  g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-win32 libz-mingw-w64-dev
  wine64 fonts-wine xvfb imagemagick debootstrap
)
bash scripts/install-packages.sh "${packages[@]}"

# The emulated i686 tests' QEMU and i386 root (some minutes on a fresh
# machine: downloads, and unpacking under emulation) are made while the build
# runs.
i686_log=$(mktemp)
bash scripts/i686-emulation.sh prepare >"$i686_log" 2>&1 &
i686_prepare=$!

build=${TUVELU_TEST_BUILD_DIR:-build-test}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTUVELU_WERROR=ON -DTUVELU_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)"
if ! wait "$i686_prepare"; then
  cat "$i686_log" >&2
  echo "setting up the i686 emulation failed" >&2
  exit 1
fi
cat "$i686_log"
rm -f "$i686_log"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" "$@"

# The benchmark's smoke run: every figure once, on tiny packages and one
# emulated link, with no goal judged (a minute or two), so that a benchmark
# that no longer runs fails the suite.
python3 bench/run.py --smoke --build "$build" --release-exe "$build/tuvelu-release-build/tuvelu.exe"

# A short run of the ZIP reader's fuzzer; longer runs: tests/zip/run_fuzzer.sh SECONDS
bash tests/zip/run_fuzzer.sh 60 "${build}-fuzz"
