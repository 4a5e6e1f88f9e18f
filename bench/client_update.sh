#!/usr/bin/env bash
# Benchmarks of the client update against standard tools on the same data, on this machine:
#   1. the update check over an intact sample client (default 2,000 files, 1 GiB) against sha256sum
#      over the same files (both with the files in the page cache: each runs once to warm up first);
#   2. DownloadClientFiles of 2,000 small files, one at a time, against one curl process fetching the same URLs, once against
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
. bench/build_targets.sh
build_targets bench_client_update_timer devservice varnok-publish varnok-sample-client
mkdir -p "$work"

. bench/served_client.sh
trap stop_service EXIT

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
url_lists "$work/small-data" "$work/small" small
head -n 2 "$work/small-curl.cfg.in" >"$work/small-curl-first.cfg.in"

# per_file NAME: the launcher's DownloadClientFiles one file at a time (manifest check before it, not timed)
# and one curl process over the same URLs against the server on $port, three times each in turn; sets ${NAME}_launcher and
# ${NAME}_curl to the middle run's seconds for the files after the first. On a shared machine single runs
# vary by a third, so each side gets the same chances. The launcher's timer starts with its process running
# and its connection open (the check made it), so curl's start, certificate loading and handshake (~40 ms
# here, a tenth of the whole) are taken off: a run over the first URL alone measures them, with that file,
# and the launcher's time is scaled to the same n - 1 files.
per_file() {
  local launcher_runs=() curl_runs=() launcher_s t0 t1 t2
  sed "s/PORT/$port/" "$work/small-curl.cfg.in" >"$work/curl.cfg"
  sed "s/PORT/$port/" "$work/small-curl-first.cfg.in" >"$work/curl-first.cfg"
  for _ in 1 2 3; do
    rm -rf "$work/small-game" "$work/small-out"; mkdir -p "$work/small-game" "$work/small-out"
    launcher_s="$("$bench" download "$work/small-data" "$port" "$work/small-game" 1 | awk '{print $2}')"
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

trap 'stop_service; stop_nginx' EXIT
if have_nginx; then
  start_nginx "$work/small-data" small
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
