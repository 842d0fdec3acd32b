#!/bin/sh
# Builds the ZIP reader's libFuzzer target with clang in its own build
# directory and fuzzes it for a bounded time, starting from archives made by
# the same tools as the tests (small versions).
#
# usage: tests/zip/run_fuzzer.sh SECONDS [BUILD_DIR]
#   BUILD_DIR defaults to build-fuzz at the top of the source tree. The corpus
#   grows in BUILD_DIR/zip_fuzz/corpus across runs; crashes are written to
#   BUILD_DIR/zip_fuzz/artifacts and make the script fail.
set -eu

seconds=${1:?usage: run_fuzzer.sh SECONDS [BUILD_DIR]}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${2:-$root/build-fuzz}
work=$build/zip_fuzz

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DTUVELU_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target tuvelu_zip_fuzzer -j2

python3 "$here/make_archives.py" "$work/archives" --small
mkdir -p "$work/seeds" "$work/corpus" "$work/artifacts"
cp "$work"/archives/*.zip "$work/seeds/"

"$build/tuvelu_zip_fuzzer" \
  -max_total_time="$seconds" \
  -timeout=10 \
  -dict="$here/zip.dict" \
  -artifact_prefix="$work/artifacts/" \
  -print_final_stats=1 \
  "$work/corpus" "$work/seeds"
