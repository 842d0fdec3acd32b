#!/usr/bin/env bash
# Runs the 32-bit Windows release on this 64-bit-only kernel: 32-bit Wine in a
# Debian 12 i386 root, its programs run by QEMU's user-mode emulator.
#
# Usage (as root):
#   scripts/i686-emulation.sh prepare          fetch qemu-i386 and make the i386 root
#   scripts/i686-emulation.sh run -- COMMAND   prepare, then run COMMAND with the
#                                              emulator registered and the root mounted
#   scripts/i686-emulation.sh root             print the root's path
#
# Both steps are idempotent and keep their results in TUVELU_I686_CACHE
# (default /var/cache/tuvelu-i686), reused by later runs on the machine:
#   qemu/   the static qemu-i386 of Debian 13's qemu-user, fetched with
#           apt-get download through a private apt directory (apt/) and
#           unpacked, never installed (Debian 12's QEMU 7.2 takes minutes to
#           start each Wine process)
#   root/   Debian 12 i386, minbase, with wine32, fonts-wine, ca-certificates
#           and the libraries Wine loads at run time, from the mirror apt uses
# "run" registers a binfmt_misc entry for 32-bit x86 ELF programs, mounts
# /proc, /dev and /tmp/.X11-unix into the root, runs COMMAND with
# TUVELU_I686_ROOT naming the root, and removes the entry and the mounts when
# it ends, also on failure or interruption. The binfmt_misc entry is
# machine-wide: while it exists, every 32-bit x86 program runs emulated.
# Runs of this script on one machine take turns (a lock in the cache).
set -euo pipefail

cache=${TUVELU_I686_CACHE:-/var/cache/tuvelu-i686}
root=$cache/root
qemu=$cache/qemu/usr/bin/qemu-i386
binfmt_dir=/proc/sys/fs/binfmt_misc
binfmt_name=tuvelu-i386
# Packages of the root beyond minbase. Wine loads gnutls (TLS for WinHTTP)
# and the X extensions at run time, so they are named, not left to chance.
root_packages=wine32,fonts-wine,ca-certificates,libgnutls30,libxrender1,libxext6,libxcursor1,libxi6,libxrandr2,libxinerama1,libxcomposite1,libxfixes3,libxxf86vm1
root_suite=bookworm

usage() { sed -n '2,25p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; }
log() { echo "i686-emulation: $*" >&2; }

# The Debian mirror that apt already uses for the Debian 12 suite, from the
# one-line sources.list format or the deb822 one.
debian_mirror() {
  local file uri
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f $file ]] || continue
    uri=$(awk -v suite="$root_suite" '$1 == "deb" {
            i = 2; if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
            if ($(i + 1) == suite) { print $i; exit } }' "$file")
    [[ -n $uri ]] && { echo "${uri%/}"; return; }
  done
  for file in /etc/apt/sources.list.d/*.sources; do
    [[ -f $file ]] || continue
    uri=$(awk -v suite="$root_suite" '
            /^[ \t]*$/ { if (found && uris != "") { print uris; exit } found = 0; uris = ""; next }
            tolower($1) == "uris:" { uris = $2 }
            tolower($1) == "suites:" { for (i = 2; i <= NF; i++) if ($i == suite) found = 1 }
            END { if (found && uris != "") print uris }' "$file" | head -n 1)
    [[ -n $uri ]] && { echo "${uri%/}"; return; }
  done
  log "no Debian mirror for $root_suite in apt's sources"
  return 1
}

fetch_qemu() {
  [[ -x $qemu ]] && return
  local mirror apt_dir
  mirror=$(debian_mirror)
  apt_dir=$cache/apt
  rm -rf "$apt_dir" "$cache/qemu"
  mkdir -p "$apt_dir"/{etc/apt.conf.d,etc/preferences.d,etc/sources.list.d,lists/partial,cache/archives/partial,download}
  : >"$apt_dir/status"
  echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror trixie main" \
    >"$apt_dir/etc/sources.list"
  local apt_options=(
    -o Dir::Etc="$apt_dir/etc" -o Dir::Etc::SourceList="$apt_dir/etc/sources.list"
    -o Dir::Etc::SourceParts="$apt_dir/etc/sources.list.d" -o Dir::State="$apt_dir"
    -o Dir::State::Lists="$apt_dir/lists" -o Dir::State::status="$apt_dir/status"
    -o Dir::Cache="$apt_dir/cache" -o APT::Architecture=amd64 -o APT::Architectures=amd64
    -o Acquire::Languages=none -o APT::Sandbox::User=root -qq)
  log "fetching qemu-user from $mirror trixie"
  apt-get "${apt_options[@]}" update
  (cd "$apt_dir/download" && apt-get "${apt_options[@]}" download qemu-user)
  dpkg-deb -x "$apt_dir"/download/qemu-user_*.deb "$cache/qemu.partial"
  mv "$cache/qemu.partial" "$cache/qemu"
  rm -rf "$apt_dir"
  # It runs inside the root, where no host library is: it must be static.
  if readelf -l "$qemu" | grep -q 'INTERP'; then
    log "$qemu is not statically linked"
    return 1
  fi
}

# ------------------------------------------------------------ binfmt_misc

binfmt_mounted_here=0
register_emulator() {
  if [[ ! -e $binfmt_dir/register ]]; then
    mount -t binfmt_misc binfmt_misc "$binfmt_dir"
    binfmt_mounted_here=1
  fi
  [[ -e $binfmt_dir/$binfmt_name ]] && echo -1 >"$binfmt_dir/$binfmt_name"
  # 32-bit little-endian x86 ELF executables and shared objects. P keeps
  # argv[0] as the program gave it; F opens the emulator now, so that it
  # also runs inside the root.
  local magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
  local mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
  echo ":$binfmt_name:M::$magic:$mask:$qemu:PF" >"$binfmt_dir/register"
}

unregister_emulator() {
  [[ -e $binfmt_dir/$binfmt_name ]] && echo -1 >"$binfmt_dir/$binfmt_name"
  if ((binfmt_mounted_here)); then
    umount "$binfmt_dir" 2>/dev/null || true
    binfmt_mounted_here=0
  fi
  return 0
}

# ------------------------------------------------------------ the root

mounts_under_root() { findmnt -rn -o TARGET | grep -E "^$root(/|$)" || true; }

unmount_root() {
  local target
  # Deepest first; /dev is a recursive bind.
  while read -r target; do
    [[ -n $target ]] || continue
    umount -R "$target" 2>/dev/null || umount -R -l "$target" 2>/dev/null || true
  done < <(mounts_under_root | sort -r)
}

make_root() {
  local stamp=$root/.tuvelu-root
  local want="$root_suite $root_packages"
  if [[ -f $stamp && $(cat "$stamp") == "$want" ]]; then
    return
  fi
  unmount_root
  if [[ -n $(mounts_under_root) ]]; then
    log "cannot remove $root: still mounted: $(mounts_under_root | tr '\n' ' ')"
    return 1
  fi
  rm -rf --one-file-system "$root"
  local mirror started=$SECONDS
  mirror=$(debian_mirror)
  log "making a Debian 12 i386 root in $root from $mirror (some minutes)"
  register_emulator
  if ! debootstrap --arch=i386 --variant=minbase --include="$root_packages" \
      "$root_suite" "$root" "$mirror" >"$cache/debootstrap.log" 2>&1; then
    tail -n 30 "$cache/debootstrap.log" >&2
    log "debootstrap failed; its log: $cache/debootstrap.log"
    return 1
  fi
  unmount_root
  # minbase has no /etc/hosts, and nothing in the root names localhost.
  printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
  rm -rf "$root"/var/cache/apt/archives/*.deb
  echo "$want" >"$stamp"
  log "root ready in $((SECONDS - started)) s"
}

mount_root() {
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount --make-rslave "$root/dev"
  mkdir -p -m 1777 /tmp/.X11-unix "$root/tmp/.X11-unix"
  mount --bind /tmp/.X11-unix "$root/tmp/.X11-unix"
}

# ------------------------------------------------------------ steps

command_pid=
cleanup() {
  local status=$?
  trap - EXIT INT TERM HUP
  if [[ -n $command_pid ]] && kill -0 "$command_pid" 2>/dev/null; then
    kill -TERM "$command_pid" 2>/dev/null || true
    wait "$command_pid" 2>/dev/null || true
  fi
  unmount_root
  unregister_emulator
  exit "$status"
}

take_turn() {
  mkdir -p "$cache"
  exec {lock_fd}>"$cache/lock"
  flock "$lock_fd"
  trap cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP
  # A run killed outright leaves its entry and mounts behind.
  unmount_root
  unregister_emulator
}

prepare() {
  if [[ $(id -u) != 0 ]]; then
    log "needs root (binfmt_misc, debootstrap, mounts)"
    exit 2
  fi
  take_turn
  local started=$SECONDS
  fetch_qemu
  make_root
  unregister_emulator
  log "qemu-i386 and the i386 root ready ($((SECONDS - started)) s)"
}

case ${1:-} in
  prepare)
    prepare
    ;;
  run)
    shift
    [[ ${1:-} == -- ]] && shift
    if (($# == 0)); then usage >&2; exit 2; fi
    prepare
    register_emulator
    mount_root
    # In the background, so that a signal reaches the traps at once; the
    # command gets the script's standard input all the same.
    TUVELU_I686_ROOT=$root "$@" <&0 &
    command_pid=$!
    status=0
    wait "$command_pid" || status=$?
    command_pid=
    exit "$status"
    ;;
  root)
    echo "$root"
    ;;
  -h|--help)
    usage
    ;;
  *)
    usage >&2
    exit 2
    ;;
esac
