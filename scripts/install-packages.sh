#!/usr/bin/env bash
# Installs those of the given Debian packages that are not installed yet.
# usage: scripts/install-packages.sh PACKAGE...
# Services that packages bring (the web servers the tests run from their own
# configuration) are not started by the installation: where the machine has
# no policy of its own (/usr/sbin/policy-rc.d), one that refuses every start
# is in place while apt runs.
set -euo pipefail
missing=()
for package in "$@"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
if ((${#missing[@]})); then
  echo "Installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  policy=/usr/sbin/policy-rc.d
  if [[ ! -e $policy ]]; then
    trap 'rm -f "$policy"' EXIT
    printf '#!/bin/sh\n# Put here by tuvelu scripts/install-packages.sh while apt runs.\nexit 101\n' > "$policy"
    chmod 755 "$policy"
  fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
