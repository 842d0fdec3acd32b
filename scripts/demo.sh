#!/usr/bin/env bash
# The updater end to end on this machine (Debian 12, as root):
#   1. installs what it needs with apt and builds tuvelu in ./build;
#   2. makes a certificate authority on the spot, trusts it for the length of
#      the demo, and starts nginx on https://localhost:48443 (TLS 1.2), the
#      update server a default build talks to, holding release 2.0;
#   3. prepares an application directory with release 1.0 and a stand-in
#      main program, and runs the updater twice: the first run downloads and
#      installs 2.0 and starts the main program, the second finds nothing to
#      do and starts it straight away;
#   4. stops its nginx and removes the authority and its keys.
# The application directory stays in build/demo/app for a look afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."

port=48443
build=build
demo=$build/demo

if [[ $(id -u) != 0 ]]; then
  echo "Run the demo as root: it installs packages and trusts its own certificate authority." >&2
  exit 1
fi

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

# ------------------------------------------------------------ 1. tools, build
bash scripts/install-packages.sh cmake g++ make zlib1g-dev libcurl4-openssl-dev nginx-light openssl \
  ca-certificates python3

say "Building tuvelu in $build"
# Warnings stay warnings here: a newer or older compiler must not stop a demo.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTUVELU_TESTS=OFF -DTUVELU_WERROR=OFF >/dev/null
cmake --build "$build" --target tuvelu -j"$(nproc)" >/dev/null
updater=$build/tuvelu

if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  echo "Port $port is taken: the demo's update server needs it." >&2
  exit 1
fi

# ------------------------------------------------------------ 2. update server
secrets=$(mktemp -d /tmp/tuvelu-demo-XXXXXX)  # keys, private to root
trusted=/usr/local/share/ca-certificates/tuvelu-demo-$(basename "$secrets").crt
nginx_pid=

cleanup() {
  if [[ -n $nginx_pid ]]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  if [[ -e $trusted ]]; then
    rm -f "$trusted"
    update-ca-certificates >/dev/null 2>&1 || true
    link=/etc/ssl/certs/$(basename "$trusted" .crt).pem
    [[ -L $link && ! -e $link ]] && rm -f "$link"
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
cp "$secrets/ca.crt" "$trusted"
update-ca-certificates >/dev/null 2>&1

rm -rf "$demo"
mkdir -p "$demo/release" "$demo/www/tuvel-setup/update" "$demo/nginx/temp" "$demo/app"
demo=$(cd "$demo" && pwd)

# The stand-in main program says which release it is and what it was given.
stand_in() {
  printf '#!/bin/sh\necho "    tuvel.exe %s is running, started with: $*" >&2\n' "$1"
}

# Release 2.0: the new version file, the new main program and some data, a
# few MiB so that the download takes a dozen pieces.
stand_in 2.0 > "$demo/release/tuvel.exe"
printf '2.0' > "$demo/release/ver.info"
head -c 6000000 /dev/urandom > "$demo/release/datos.bin"
printf 'Tuvel 2.0\r\n' > "$demo/release/léame.txt"
python3 - "$demo" <<'EOF'
import sys, zipfile
demo = sys.argv[1]
with zipfile.ZipFile(demo + "/www/tuvel-setup/update/update.zip", "w", zipfile.ZIP_DEFLATED) as package:
    for name in ["tuvel.exe", "datos.bin", "léame.txt", "ver.info"]:
        package.write(demo + "/release/" + name, name)
EOF
printf '2.0' > "$demo/www/tuvel-setup/update/ver.info"

# nginx in the foreground from its own prefix; each connection is held to
# 2 MB/s so that the bar fills where you can see it.
cat > "$demo/nginx/nginx.conf" <<EOF
user root;
worker_processes 1;
pid $demo/nginx/nginx.pid;
error_log $demo/nginx/error.log;
events { worker_connections 64; }
http {
  access_log $demo/nginx/access.log;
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

# ------------------------------------------------------------ 3. the runs
cp "$updater" "$demo/app/tuvelu"
stand_in 1.0 > "$demo/app/tuvel.exe"
chmod +x "$demo/app/tuvel.exe"
printf '1.0' > "$demo/app/ver.info"

run_updater() {
  local status=0
  "$demo/app/tuvelu" || status=$?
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
echo "Requests the update server saw:"
sed 's/^/    /' "$demo/nginx/access.log"
