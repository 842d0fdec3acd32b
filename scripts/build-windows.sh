#!/usr/bin/env bash
# Builds the Windows release with mingw-w64:
#   build-win32/tuvelu.exe  the updater (i686, 32-bit)
# and beside it the release tool, tuvelu-release.exe (a console program);
# with --test-build also build-win64/, the x86_64 build of the same source
# that the tests run under wine64. Prints the update server and the key each
# updater carries (the key's SHA-256 fingerprint, or "no key"), the sizes and
# the DLLs imported, and fails if one imports anything but a system DLL.
#
# Usage: scripts/build-windows.sh --server-base https://updates.example.com [--key PUBLIC.pem]
#                                 [--test-build] [--build-root DIR] [--jobs N]
# --key: the publisher's public key (tuvelu-release keygen's publisher-public.pem);
# without it the updater carries no key. The server base can also come from
# TUVELU_UPDATE_SERVER_BASE; without either, the value already in the build
# directory applies (at first the build's default, the local demo server).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
server_base=${TUVELU_UPDATE_SERVER_BASE:-}
key=
test_build=false
build_root=$repo
jobs=2

usage() { sed -n '2,15p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; }

while [[ $# -gt 0 ]]; do
  case $1 in
    --server-base) server_base=${2:?--server-base needs a value}; shift 2 ;;
    --server-base=*) server_base=${1#*=}; shift ;;
    --key) key=${2:?--key needs a value}; shift 2 ;;
    --key=*) key=${1#*=}; shift ;;
    --test-build) test_build=true; shift ;;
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

# The key is given (or not) at every build, so that a build never keeps the
# key of an earlier one unseen.
if [[ -n $key ]]; then
  if [[ ! -r $key ]]; then
    echo "--key $key cannot be read" >&2
    exit 2
  fi
  if grep -q 'PRIVATE KEY' "$key"; then
    echo "--key $key is a private key; the build takes the public one (publisher-public.pem beside it)" >&2
    exit 2
  fi
  key=$(realpath "$key")
fi
key_option=(-DTUVELU_PACKAGE_PUBLIC_KEY="$key")

# The SHA-256 of the key's DER, as `openssl pkey -pubin -outform DER | sha256sum` gives it.
fingerprint() {
  sed '/-----/d' "$1" | tr -d ' \t\r\n' | base64 -d | sha256sum | cut -d' ' -f1
}

# DLLs present on every supported Windows system.
system_dlls=" advapi32.dll bcrypt.dll comctl32.dll dwmapi.dll gdi32.dll kernel32.dll msvcrt.dll ntdll.dll ole32.dll
  oleaut32.dll shell32.dll user32.dll winhttp.dll "

status=0
build() {
  local name=$1 toolchain=$2 objdump=$3
  local dir=$build_root/$name
  cmake -S "$repo" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/$toolchain" -DCMAKE_BUILD_TYPE=Release \
    "${server_option[@]}" "${key_option[@]}" >/dev/null
  cmake --build "$dir" --target tuvelu tuvelu-release -j "$jobs"
  local base built_key
  base=$(sed -n 's/^TUVELU_UPDATE_SERVER_BASE:STRING=//p' "$dir/CMakeCache.txt")
  built_key=$(sed -n 's/^TUVELU_PACKAGE_PUBLIC_KEY:FILEPATH=//p' "$dir/CMakeCache.txt")
  local exe
  for exe in "$dir/tuvelu.exe" "$dir/tuvelu-release.exe"; do
    echo
    echo "$exe"
    if [[ $exe == */tuvelu.exe ]]; then
      echo "  update server: $base"
      if [[ -n $built_key ]]; then
        echo "  package key: $built_key, SHA-256 $(fingerprint "$built_key")"
      else
        echo "  package key: no key (installs unsigned packages; --key PUBLIC.pem to build with one)"
      fi
    fi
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
if $test_build; then
  build build-win64 mingw-x86_64.cmake x86_64-w64-mingw32-objdump
fi
exit $status
