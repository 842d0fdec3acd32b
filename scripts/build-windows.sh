#!/usr/bin/env bash
# Builds the Windows executables with mingw-w64:
#   build-win32/tuvelu.exe  the release (i686, 32-bit)
#   build-win64/tuvelu.exe  the x86_64 build run under wine64 in tests
# and beside each the release tool, tuvelu-release.exe (a console program),
# then prints their sizes and the DLLs they import, and fails if one of them
# imports anything but a system DLL.
#
# Usage: scripts/build-windows.sh [--server-base https://updates.example.com] [--build-root DIR] [--jobs N]
# The update server base can also come from TUVELU_UPDATE_SERVER_BASE; without
# either, the value already in the build directory applies (at first the
# build's default, the local demo server).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
server_base=${TUVELU_UPDATE_SERVER_BASE:-}
build_root=$repo
jobs=2

usage() { sed -n '2,12p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; }

while [[ $# -gt 0 ]]; do
  case $1 in
    --server-base) server_base=${2:?--server-base needs a value}; shift 2 ;;
    --server-base=*) server_base=${1#*=}; shift ;;
    --build-root) build_root=${2:?--build-root needs a value}; shift 2 ;;
    --jobs|-j) jobs=${2:?--jobs needs a value}; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "unknown option: $1" >&2; usage >&2; exit 2 ;;
  esac
done

server_option=()
if [[ -n $server_base ]]; then
  # Scheme and host (and a port for tests), nothing after them: the object
  # paths are appended to it as they are.
  if [[ ! $server_base =~ ^https://[^/?#[:space:]]+$ ]]; then
    echo "update server base must be https://HOST or https://HOST:PORT, without a path or trailing slash: $server_base" >&2
    exit 2
  fi
  server_option=(-DTUVELU_UPDATE_SERVER_BASE="$server_base")
fi

# DLLs present on every supported Windows system.
system_dlls=" advapi32.dll bcrypt.dll comctl32.dll dwmapi.dll gdi32.dll kernel32.dll msvcrt.dll ntdll.dll ole32.dll
  oleaut32.dll shell32.dll user32.dll winhttp.dll "

status=0
build() {
  local name=$1 toolchain=$2 objdump=$3
  local dir=$build_root/$name
  cmake -S "$repo" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/$toolchain" -DCMAKE_BUILD_TYPE=Release \
    "${server_option[@]}" >/dev/null
  cmake --build "$dir" --target tuvelu tuvelu-release -j "$jobs"
  local base
  base=$(sed -n 's/^TUVELU_UPDATE_SERVER_BASE:STRING=//p' "$dir/CMakeCache.txt")
  local exe
  for exe in "$dir/tuvelu.exe" "$dir/tuvelu-release.exe"; do
    echo
    echo "$exe"
    [[ $exe == */tuvelu.exe ]] && echo "  update server: $base"
    echo "  size: $(stat -c %s "$exe") bytes"
    echo "  imports:"
    local dll
    while read -r dll; do
      if [[ $system_dlls == *" ${dll,,} "* ]]; then
        echo "    $dll"
      else
        echo "    $dll  <- not a system DLL"
        status=1
      fi
    done < <("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p')
  done
}

build build-win32 mingw-i686.cmake i686-w64-mingw32-objdump
build build-win64 mingw-x86_64.cmake x86_64-w64-mingw32-objdump
exit $status
