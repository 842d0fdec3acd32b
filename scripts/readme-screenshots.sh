#!/usr/bin/env bash
# Regenerates the README's pictures of what end users see (docs/screenshots/):
# the window while checking, downloading and installing, and a message box,
# as the i686 release shows them under 32-bit Wine. They are taken by the
# Wine window tests themselves, cropped to the window or box, and stored as
# small palette PNGs.
#
# Usage (as root, like the test command): scripts/readme-screenshots.sh [BUILD_DIR]
# BUILD_DIR is the test command's build directory (default build-test); the
# i686 build and helpers are brought up to date in it first.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$repo/build-test}" && pwd)
out=$repo/docs/screenshots

cmake --build "$build" --target tuvelu_i686_test_build tuvelu_i686_helpers -j2
shots=$(mktemp -d)
trap 'rm -rf "$shots"' EXIT

tests=(
  test_wine_end_to_end.WindowTest.test_window_while_checking_has_custom_rounded_frame
  test_wine_end_to_end.WindowTest.test_bar_shown_while_downloading_and_hidden_while_installing
)
(cd "$repo/tests/wine" &&
  bash "$repo/scripts/i686-emulation.sh" run -- env \
    TUVELU_WINE_ARCH=win32 \
    TUVELU_WINE_UPDATER="$build/tuvelu-i686-test-build/tuvelu.exe" \
    TUVELU_WINE_PROBE="$build/tests/wine-i686/winprobe.exe" \
    TUVELU_WINE_STAND_IN="$build/tests/wine-i686/stand_in_main.exe" \
    TUVELU_WINE_PORT=46443 \
    TUVELU_WINE_SCREENSHOTS="$shots" \
    PYTHONPATH="$repo/tests/e2e:$repo/tests/wine" PYTHONDONTWRITEBYTECODE=1 \
    python3 -m unittest -v "${tests[@]}")

mkdir -p "$out"
for name in checking downloading installing message-box; do
  # A few dozen colours hold the grey window, the bar and anti-aliased text.
  convert "$shots/$name.png" -strip -dither None -colors 32 "PNG8:$out/$name.png"
  echo "$out/$name.png: $(stat -c %s "$out/$name.png") bytes"
done
