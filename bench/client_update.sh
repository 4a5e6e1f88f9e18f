#!/usr/bin/env bash
# Benchmarks of the client update against standard tools on the same data, on this machine:
#   1. the update check over an intact sample client (default 2,000 files, 1 GiB) against sha256sum
#      over the same files (both with the files in the page cache: each runs once to warm up first);
#   2. DownloadClientFiles of 2,000 small files against one curl process fetching the same URLs.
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

# --- 2. per-file download of small files ---
sample_client small "$small" "$small_bytes"
rm -rf "$work/small-data"; mkdir -p "$work/small-data"
start_service "$work/small-data" "$work/small"
rm -rf "$work/small-game"; mkdir -p "$work/small-game"
dl_s="$("$bench" download "$work/small-data" "$port" "$work/small-game" | awk '{print $2}')"
# The same URLs in one curl process, which keeps its connection open between them.
rm -rf "$work/small-curl"; mkdir -p "$work/small-curl"
python3 - "$work/small" "$port" "$work/small-curl" >"$work/curl.cfg" <<'PY'
import os, sys, urllib.parse
root, port, out = sys.argv[1:]
for d, _, names in os.walk(root):
    for n in names:
        rel = os.path.relpath(os.path.join(d, n), root)
        if n == ".varnok-client" or rel.lower().startswith(("mta/config/", "mta/logs/")): continue
        q = urllib.parse.quote(rel, safe="-_.~$:@")
        print(f'url = "https://localhost:{port}/api/v1/client/files?path={q}"')
        print(f'output = "{os.path.join(out, rel)}"')
PY
t2=$(date +%s%N); curl -s --fail --create-dirs --cacert "$work/small-data/tls/root.pem" -K "$work/curl.cfg"; t3=$(date +%s%N)
stop_service
n="$(grep -c '^url' "$work/curl.cfg")"
curl_s=$(seconds "$t2" "$t3")
echo "download: $n files: launcher $dl_s s (finalisation included), curl $curl_s s (whole process)," \
     "ratio launcher/curl $(ratio "$dl_s" "$curl_s")"
