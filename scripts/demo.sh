#!/usr/bin/env bash
# The updater end to end on this machine (Debian 12; runs itself through sudo
# when started by a user other than root):
#   1. installs what it needs with apt and builds tuvelu and the release tool
#      tuvelu-release in ./build-demo;
#   2. makes a certificate authority on the spot and starts nginx on
#      https://localhost:48443 (TLS 1.2), the update server a default build
#      talks to;
#   3. publishes release 2.0 as a release engineer does: packs it with
#      tuvelu-release pack, puts the package and then the version file on the
#      server, and checks the server with tuvelu-release check;
#   4. prepares an application directory with release 1.0 and a stand-in
#      main program, and runs the updater twice: the first run downloads and
#      installs 2.0 and starts the main program, the second finds nothing to
#      do and starts it straight away;
#   5. stops its nginx and removes the authority and its keys.
# The authority is trusted only by the check and the updater runs: each runs
# in a mount namespace of its own, where a copy of the system's CA bundle with
# the authority added is mounted over the bundle. Nothing outside the demo's
# own directories changes, and a killed demo leaves nothing trusted behind.
# The application directory stays in build-demo/demo/app for a look
# afterwards.
set -euo pipefail
source "$(dirname "$0")/as-root.sh"
run_as_root "it installs packages and trusts its own certificate authority" \
  "$0" "$@"
cd "$(dirname "$0")/.."

port=48443
build=build-demo
demo=$build/demo
system_bundle=/etc/ssl/certs/ca-certificates.crt

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

# ------------------------------------------------------------ 1. tools, build
bash scripts/install-packages.sh cmake g++ make pkg-config zlib1g-dev libcurl4-openssl-dev libssl-dev \
  nginx-light openssl ca-certificates util-linux

say "Building tuvelu and tuvelu-release in $build"
# Warnings stay warnings here: a newer or older compiler must not stop a demo.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTUVELU_TESTS=OFF -DTUVELU_WERROR=OFF >/dev/null
cmake --build "$build" --target tuvelu tuvelu-release -j"$(nproc)" >/dev/null
updater=$build/tuvelu
release_tool=$(cd "$build" && pwd)/tuvelu-release

if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  echo "Port $port is taken: the demo's update server needs it." >&2
  exit 1
fi

# ------------------------------------------------------------ 2. update server
secrets=$(mktemp -d /tmp/tuvelu-demo-XXXXXX)  # keys and the CA bundle, private to root
nginx_pid=

cleanup() {
  if [[ -n $nginx_pid ]]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$secrets"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say "Starting the demo update server on https://localhost:$port"
openssl req -x509 -new -nodes -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 \
  -keyout "$secrets/ca.key" -out "$secrets/ca.crt" -days 1 \
  -subj "/CN=tuvelu demo CA $(basename "$secrets")" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl req -new -nodes -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 \
  -keyout "$secrets/server.key" -out "$secrets/server.csr" -subj "/CN=localhost" 2>/dev/null
printf '%s\n' "basicConstraints=CA:FALSE" "extendedKeyUsage=serverAuth" \
  "subjectAltName=DNS:localhost,IP:127.0.0.1" > "$secrets/server.ext"
openssl x509 -req -in "$secrets/server.csr" -CA "$secrets/ca.crt" -CAkey "$secrets/ca.key" \
  -CAcreateserial -days 1 -extfile "$secrets/server.ext" -out "$secrets/server.crt" 2>/dev/null
# The bundle the check and the updater see: the system's, and the demo's CA.
cat "$system_bundle" "$secrets/ca.crt" > "$secrets/ca-bundle.crt"
chmod 644 "$secrets/ca-bundle.crt"

# Runs a command that trusts the demo's CA: in a mount namespace of its own
# (private, so that the mount reaches no other namespace), the demo's bundle
# is mounted over the system's. The mount ends with the command.
trusting_demo_ca() {
  unshare --mount --propagation private -- \
    sh -c 'mount --bind "$1" "$2" && shift 2 && exec "$@"' sh \
    "$secrets/ca-bundle.crt" "$system_bundle" "$@"
}

rm -rf "$demo"
mkdir -p "$demo/release" "$demo/out" "$demo/www/tuvel-setup/update" "$demo/nginx/temp" "$demo/app"
demo=$(cd "$demo" && pwd)

# The stand-in main program says which release it is and what it was given.
stand_in() {
  printf '#!/bin/sh\necho "    tuvel.exe %s is running, started with: $*" >&2\n' "$1"
}

# Release 2.0: the new main program and some data, a few MiB so that the
# download takes a dozen pieces.
stand_in 2.0 > "$demo/release/tuvel.exe"
head -c 6000000 /dev/urandom > "$demo/release/datos.bin"
printf 'Tuvel 2.0\r\n' > "$demo/release/léame.txt"

# nginx in the foreground from its own prefix; each connection is held to
# 2 MB/s so that the bar fills where you can see it.
cat > "$demo/nginx/nginx.conf" <<EOF
user root;
worker_processes 1;
pid $demo/nginx/nginx.pid;
error_log $demo/nginx/error.log;
events { worker_connections 64; }
http {
  log_format demo '\$request_method \$request_uri\$demo_range -> \$status, \$body_bytes_sent bytes';
  map \$http_range \$demo_range { "" ""; default " (Range: \$http_range)"; }
  access_log $demo/nginx/access.log demo;
  client_body_temp_path $demo/nginx/temp/body;
  proxy_temp_path $demo/nginx/temp/proxy;
  fastcgi_temp_path $demo/nginx/temp/fastcgi;
  uwsgi_temp_path $demo/nginx/temp/uwsgi;
  scgi_temp_path $demo/nginx/temp/scgi;
  types { text/plain info; application/zip zip; }
  server {
    listen 127.0.0.1:$port ssl;
    server_name localhost;
    ssl_certificate $secrets/server.crt;
    ssl_certificate_key $secrets/server.key;
    ssl_protocols TLSv1.2;
    root $demo/www;
    limit_rate 2m;
  }
}
EOF
nginx -p "$demo/nginx" -c "$demo/nginx/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  kill -0 "$nginx_pid" 2>/dev/null || { cat "$demo/nginx/error.log" >&2; exit 1; }
  sleep 0.1
done

# ------------------------------------------------------------ 3. publishing
say "Packing release 2.0 with tuvelu-release pack"
(cd "$demo" && "$release_tool" pack release --version 2.0 --previous 1.0 --out out)

say "Publishing it: the package first, then the version file that offers it"
# In this order, no client is offered 2.0 before its package is there.
cp "$demo/out/update.zip" "$demo/www/tuvel-setup/update/update.zip"
cp "$demo/out/ver.info" "$demo/www/tuvel-setup/update/ver.info"
echo "    /tuvel-setup/update/update.zip, then /tuvel-setup/update/ver.info"

say "Checking the server with tuvelu-release check, as clients at 1.0 will meet it"
(cd "$demo" && trusting_demo_ca "$release_tool" check "https://localhost:$port" \
  --release out --installed 1.0)
requests_by_check=$(wc -l < "$demo/nginx/access.log")

# ------------------------------------------------------------ 4. the runs
cp "$updater" "$demo/app/tuvelu"
stand_in 1.0 > "$demo/app/tuvel.exe"
chmod +x "$demo/app/tuvel.exe"
printf '1.0' > "$demo/app/ver.info"

run_updater() {
  local status=0
  trusting_demo_ca "$demo/app/tuvelu" || status=$?
  sleep 0.5  # the main program runs on its own; let it speak
  echo "    (tuvelu ended with exit status $status)"
  return "$status"
}

say "Application directory $demo/app holds release $(cat "$demo/app/ver.info"): first run"
run_updater
say "The directory now holds release $(cat "$demo/app/ver.info"): second run"
run_updater

say "Done"
echo "Application directory: $demo/app"
ls -l "$demo/app"
echo "Requests the updater runs sent to the update server:"
tail -n +"$((requests_by_check + 1))" "$demo/nginx/access.log" | sed 's/^/    /'
