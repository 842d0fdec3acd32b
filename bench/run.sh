#!/usr/bin/env bash
# Installs what the benchmarks need (Debian 12, as root) and runs them:
# bench/run.sh [options of bench/run.py]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-packages.sh cmake g++ make zlib1g-dev libcurl4-openssl-dev nginx-light openssl \
  ca-certificates python3 curl time libarchive-tools binutils-mingw-w64-i686 iproute2 zsync bsdiff
exec python3 bench/run.py "$@"
