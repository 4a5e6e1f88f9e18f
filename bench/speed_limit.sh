#!/usr/bin/env bash
# The cap on the download speed against the local service, beside curl's own --limit-rate on the same files:
#   1. the launcher fetches three large files at once (DownloadClientFiles, three at a time) under a cap of
#      5 МБ/с: the rate over 20 s, from the download's first second on (goal: within 10 % of the cap, for the
#      three transfers together);
#   2. 22 s in, the cap becomes 2 МБ/с while the files still come: the rate over the 5 s that start 2 s after
#      the change (goal: within 10 % of the new cap), and how soon a second-long stretch was within 10 % of it;
#   3. curl fetching the same three files in one process, each transfer capped at a third of 5 МБ/с (curl caps
#      each transfer on its own, so the three together are held to the same total), for the same 20 s.
# 1 МБ = 1024² bytes, as the page shows it. Usage: cmake --build build --target bench_speed_limit (or
# bench/speed_limit.sh [BUILD_DIR]). Data goes under $BENCH_DIR (default /tmp/varnok-bench) and stays there
# for the next run.
set -euo pipefail
cd "$(dirname "$0")/.."
build="$(realpath "${1:-build}")"
work="${BENCH_DIR:-/tmp/varnok-bench}"
bench="$build/bench/bench_client_update_timer"
. bench/build_targets.sh
build_targets bench_client_update_timer devservice varnok-publish varnok-sample-client
mkdir -p "$work"

. bench/served_client.sh
trap stop_service EXIT

# Three resource files of 48 МБ beside the sample client's few small ones: at 5 МБ/с for 22 s and 2 МБ/с
# after, the download outlasts both measurements.
base="$(mktemp -d)"
"$build/devservice/varnok-sample-client" --out "$base/client" --files 0 --bytes 0 >/dev/null
base_files="$(find "$base/client" -type f | wc -l)"
rm -rf "$base"
sample_client limited "$((base_files + 3))" "$((3 * 48 * 1024 * 1024))"
rm -rf "$work/limited-data"; mkdir -p "$work/limited-data"
start_service "$work/limited-data" "$work/limited"

# --- 1 and 2: the launcher ---
rm -rf "$work/limited-game"; mkdir -p "$work/limited-game"
read -r _ first first_seen second second_seen settled < \
  <("$bench" limit "$work/limited-data" "$port" "$work/limited-game" 3 5 22 2)

# --- 3: curl over the three large files ---
url_lists "$work/limited-data" "$work/limited" limited
sed "s/PORT/$port/" "$work/limited-curl.cfg.in" | awk '/^url/ { keep = /res_/ } keep' >"$work/limited-curl.cfg"
rm -rf "$work/limited-out"
t0=$(date +%s%N)
# curl ends its transfers at --max-time with an error; what each got by then is what counts.
fetched="$(curl -s --no-progress-meter --parallel --parallel-max 3 --create-dirs --cacert "$work/limited-data/tls/root.pem" \
  --limit-rate "$((5 * 1024 * 1024 / 3))" --max-time 20 -w '%{size_download}\n' -K "$work/limited-curl.cfg" |
  awk '{ sum += $1 } END { print sum }' || true)"
t1=$(date +%s%N)
curl_seen="$(echo "$fetched $t0 $t1" | awk '{ printf "%.3f", $1 / (($3 - $2) / 1e9) / 1048576 }')"

within() { echo "$1 $2" | awk '{ d = ($1 - $2) / $2; if (d < 0) d = -d; printf "%.1f %%", d * 100 }'; }
echo "speed limit, three transfers at once:"
echo "  cap $first МБ/с: launcher $first_seen МБ/с over 20 s, off by $(within "$first_seen" "$first") (goal <= 10 %);" \
     "curl --limit-rate (a third each) $curl_seen МБ/с, off by $(within "$curl_seen" "$first")"
echo "  changed to $second МБ/с: $second_seen МБ/с over the 5 s from 2 s after, off by $(within "$second_seen" "$second")" \
     "(goal <= 10 %); a second-long stretch within 10 % from $settled s after the change (goal <= 2 s)"
