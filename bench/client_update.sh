#!/usr/bin/env bash
# Benchmarks of the client update against standard tools on the same data, on this machine:
#   1. the update check over an intact sample client (default 2,000 files, 1 GiB) against sha256sum
#      over the same files (both with the files in the page cache: each runs once to warm up first);
#   2. DownloadClientFiles of 2,000 small files against one curl process fetching the same URLs, once against
#      the local service and once against nginx serving the same files (skipped, and said so, without nginx:
#      scripts/setup --bench installs it).
# Usage: cmake --build build --target bench_client_update (or bench/client_update.sh [BUILD_DIR]). Data goes under $BENCH_DIR (default /tmp/varnok-bench) and
# stays there for the next run; BENCH_FILES, BENCH_BYTES, BENCH_SMALL_FILES, BENCH_SMALL_BYTES change the sizes.
set -euo pipefail
cd "$(dirname "$0")/.."
build="$(realpath "${1:-build}")"
work="${BENCH_DIR:-/tmp/varnok-bench}"
files="${BENCH_FILES:-2000}"
bytes="${BENCH_BYTES:-1073741824}"
small="${BENCH_SMALL_FILES:-2000}"
small_bytes="${BENCH_SMALL_BYTES:-8388608}"  # about 4 KiB a file
bench="$build/bench/bench_client_update_timer"
cmake --build "$build" --target bench_client_update_timer devservice varnok-publish varnok-sample-client >/dev/null
mkdir -p "$work"

seconds() { local start=$1 end=$2; echo "$start $end" | awk '{printf "%.3f", ($2 - $1) / 1e9}'; }
ratio() { echo "$1 $2" | awk '{printf "%.2f", $1 / $2}'; }

service_pid=""
stop_service() { [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null || true; service_pid=""; }
trap stop_service EXIT
# start_service DATA_DIR CLIENT: publishes CLIENT and starts the service; sets $port.
start_service() {
  "$build/devservice/varnok-publish" --data-dir "$1" --client "$2" --store >/dev/null
  "$build/devservice/devservice" --data-dir "$1" --https-port 0 --http-port 0 >"$1/service.out" 2>&1 &
  service_pid=$!
  for _ in $(seq 100); do grep -q '^listening' "$1/service.out" 2>/dev/null && break; sleep 0.1; done
  port="$(sed -n 's/^listening https=\([0-9]*\).*/\1/p' "$1/service.out")"
  [ -n "$port" ] || { cat "$1/service.out"; exit 1; }
}

# sample_client NAME FILES BYTES: makes the sample client $work/NAME once; later runs reuse it.
sample_client() {
  if [ ! -f "$work/$1.done" ]; then
    rm -rf "${work:?}/$1"
    "$build/devservice/varnok-sample-client" --out "$work/$1" --files "$2" --bytes "$3" >/dev/null
    touch "$work/$1.done"
  fi
}

# --- 1. the check over an intact client ---
sample_client large "$files" "$bytes"
rm -rf "$work/large-data"; mkdir -p "$work/large-data"
start_service "$work/large-data" "$work/large"
count="$(find "$work/large" -type f ! -name .varnok-client | wc -l)"
size="$(du -sb --exclude=.varnok-client "$work/large" | cut -f1)"
"$bench" check "$work/large-data" "$port" "$work/large" >/dev/null  # warm-up, and the folder becomes the client's
check_s="$("$bench" check "$work/large-data" "$port" "$work/large" | awk '{print $2}')"
(cd "$work/large" && find . -type f ! -name .varnok-client -print0 | xargs -0 sha256sum >/dev/null)  # warm-up
t2=$(date +%s%N); (cd "$work/large" && find . -type f ! -name .varnok-client -print0 | xargs -0 sha256sum >/dev/null); t3=$(date +%s%N)
stop_service
sum_s=$(seconds "$t2" "$t3")
echo "check:    $count files, $size bytes: launcher $check_s s (manifest fetch and verification included)," \
     "sha256sum $sum_s s," \
     "ratio launcher/sha256sum $(ratio "$check_s" "$sum_s")"

# --- 2. per-file download of small files, against the local service and against nginx ---
# nginx (Debian's, started here on a free loopback port with the service's chain) serves the same signed
# manifest and the same files at the same addresses, so the launcher's own cost per file shows beside curl's
# and the local service's beside nginx's.
sample_client small "$small" "$small_bytes"
rm -rf "$work/small-data"; mkdir -p "$work/small-data"
start_service "$work/small-data" "$work/small"
curl -sS --fail --cacert "$work/small-data/tls/root.pem" -o "$work/small-manifest.json" \
  "https://localhost:$port/api/v1/client/manifest"
# The file list as the launcher asks for it: one curl config (URL and output per file) with the port left
# open, and the nginx tree, where each file lies under its query value as its name.
rm -rf "$work/nginx"; mkdir -p "$work/nginx/files" "$work/nginx/temp"
cp "$work/small-manifest.json" "$work/nginx/manifest.json"
python3 - "$work/small-manifest.json" "$work/small" "$work/small-curl" "$work/nginx/files" >"$work/curl.cfg.in" <<'PY2'
import json, os, sys, urllib.parse
manifest, root, out, served = sys.argv[1:]
for f in json.load(open(manifest))["files"]:
    rel = f["path"]
    if rel.lower().startswith(("mta/config/", "mta/logs/")): continue
    q = urllib.parse.quote(rel, safe="-_.~$:@")
    os.link(os.path.join(root, rel), os.path.join(served, q))
    print(f'url = "https://localhost:PORT/api/v1/client/files?path={q}"')
    print(f'output = "{os.path.join(out, rel)}"')
PY2
n="$(grep -c '^url' "$work/curl.cfg.in")"
head -n 2 "$work/curl.cfg.in" >"$work/curl-first.cfg.in"

# per_file NAME: the launcher's DownloadClientFiles (manifest check before it, not timed) and one curl process
# over the same URLs against the server on $port, three times each in turn; sets ${NAME}_launcher and
# ${NAME}_curl to the middle run's seconds for the files after the first. On a shared machine single runs
# vary by a third, so each side gets the same chances. The launcher's timer starts with its process running
# and its connection open (the check made it), so curl's start, certificate loading and handshake (~40 ms
# here, a tenth of the whole) are taken off: a run over the first URL alone measures them, with that file,
# and the launcher's time is scaled to the same n - 1 files.
per_file() {
  local launcher_runs=() curl_runs=() launcher_s t0 t1 t2
  sed "s/PORT/$port/" "$work/curl.cfg.in" >"$work/curl.cfg"
  sed "s/PORT/$port/" "$work/curl-first.cfg.in" >"$work/curl-first.cfg"
  for _ in 1 2 3; do
    rm -rf "$work/small-game" "$work/small-curl"; mkdir -p "$work/small-game" "$work/small-curl"
    launcher_s="$("$bench" download "$work/small-data" "$port" "$work/small-game" | awk '{print $2}')"
    launcher_runs+=("$(echo "$launcher_s $n" | awk '{printf "%.6f", $1 * ($2 - 1) / $2}')")
    t0=$(date +%s%N)
    curl -s --fail --create-dirs --cacert "$work/small-data/tls/root.pem" -K "$work/curl-first.cfg"
    t1=$(date +%s%N)
    curl -s --fail --create-dirs --cacert "$work/small-data/tls/root.pem" -K "$work/curl.cfg"
    t2=$(date +%s%N)
    curl_runs+=("$(echo "$t0 $t1 $t2" | awk '{printf "%.6f", (($3 - $2) - ($2 - $1)) / 1e9}')")
  done
  printf -v "${1}_launcher" '%s' "$(printf '%s\n' "${launcher_runs[@]}" | sort -g | sed -n 2p)"
  printf -v "${1}_curl" '%s' "$(printf '%s\n' "${curl_runs[@]}" | sort -g | sed -n 2p)"
}
per_file service
stop_service

nginx_pid=""
stop_nginx() { [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true; nginx_pid=""; }
trap 'stop_service; stop_nginx' EXIT
if command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ]; then
  port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
  cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/nginx/temp/body;
  proxy_temp_path $work/nginx/temp/proxy;
  fastcgi_temp_path $work/nginx/temp/fastcgi;
  uwsgi_temp_path $work/nginx/temp/uwsgi;
  scgi_temp_path $work/nginx/temp/scgi;
  keepalive_requests 100000;
  server {
    listen 127.0.0.1:$port ssl;
    server_name localhost;
    ssl_certificate $work/small-data/tls/chain.pem;
    ssl_certificate_key $work/small-data/tls/leaf.key;
    location = /api/v1/client/manifest { default_type application/json; alias $work/nginx/manifest.json; }
    location = /api/v1/client/files { default_type application/octet-stream; root $work/nginx/files; try_files /\$arg_path =404; }
  }
}
CONF
  "$(command -v nginx || echo /usr/sbin/nginx)" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
  nginx_pid=$!
  for _ in $(seq 100); do
    curl -s --fail --cacert "$work/small-data/tls/root.pem" -o /dev/null "https://localhost:$port/api/v1/client/manifest" && break
    sleep 0.1
  done
  per_file nginx
  stop_nginx
else
  echo "download: nginx is not installed, so the run against it is skipped (scripts/setup --bench installs it)" >&2
fi

per_ms() { echo "$1 $n" | awk '{printf "%.3f", $1 * 1000 / ($2 - 1)}'; }
echo "download: $n files of ~$((small_bytes / small / 1024)) KiB, ms per file (launcher: DownloadClientFiles, finalisation included;" \
     "curl: one process over the same URLs, less its start and connection; middle of three runs)"
if [ -n "${nginx_launcher:-}" ]; then
  echo "  nginx:         launcher $(per_ms "$nginx_launcher"), curl $(per_ms "$nginx_curl")," \
       "ratio launcher/curl $(ratio "$nginx_launcher" "$nginx_curl") (goal <= 1.0)"
fi
echo "  local service: launcher $(per_ms "$service_launcher"), curl $(per_ms "$service_curl")," \
     "ratio launcher/curl $(ratio "$service_launcher" "$service_curl")"
if [ -n "${nginx_launcher:-}" ]; then
  echo "  local service/nginx: launcher $(ratio "$service_launcher" "$nginx_launcher")," \
       "curl $(ratio "$service_curl" "$nginx_curl") (goal <= 2.0)"
fi
