#!/usr/bin/env bash
# 2,000 files of ~4 KiB over a long line (default 100 ms round trip, 100 Mbit/s each way): the launcher's
# per-file route against `curl --parallel --parallel-max 6 --http1.1` fetching the same 2,000 files from the
# same content host through the same line.
#   The content host: Debian's nginx serving the published content tree (files/<sha256>, ...) over HTTPS
#   with http2, behind the line (the line proxy); the signed host list names it. The local service (manifest,
#   host list) sits behind a line of its own with the same delay and rate, as far from the player as the host.
#   The launcher: its own check (not timed), then its download of every listed file, as the window asks for
#   them (bench_client_update_timer app); curl: the whole process (start, handshakes, all files).
# Each side runs BENCH_RUNS times (default 3), in turn; the middle run of each is printed. Who served the
# launcher's files is read from the host's access log (its protocol for each answer) and the service's
# request log: the goal, the launcher at most 0.2 x curl, is judged only on runs whose files all came from
# the host over HTTP/2.
# Usage: bench/small_files_h2.sh [BUILD_DIR]. LINE_RTT_MS, LINE_MBIT change the line; BENCH_DIR (default
# /tmp/varnok-bench) keeps the sample client for the next run. Takes ~2 minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
build="$(realpath "${1:-build}")"
work="${BENCH_DIR:-/tmp/varnok-bench}"
rtt_ms="${LINE_RTT_MS:-100}"
mbit="${LINE_MBIT:-100}"
runs="${BENCH_RUNS:-3}"
bench="$build/bench/bench_client_update_timer"
. bench/build_targets.sh
build_targets bench_client_update_timer devservice varnok-publish varnok-sample-client
mkdir -p "$work"
. bench/served_client.sh
. bench/content_nginx.sh
run="$work/small-h2"
rm -rf "$run"; mkdir -p "$run"

proxies=()
stop_proxies() { for p in "${proxies[@]}"; do kill "$p" 2>/dev/null || true; done; proxies=(); }
trap 'stop_proxies; stop_service; stop_content_nginx "$run/nginx"; rm -rf "$run"' EXIT
# line VAR TARGET_PORT: the long line in front of the port; sets VAR to the line's own port.
line() {
  python3 tools/line_proxy.py --target "127.0.0.1:$2" --delay-ms "$((rtt_ms / 2))" --rate-mbit "$mbit" \
    >"$run/line-$2.out" &
  proxies+=($!)
  for _ in $(seq 100); do grep -q '^listening' "$run/line-$2.out" 2>/dev/null && break; sleep 0.1; done
  printf -v "$1" '%s' "$(sed -n 's/^listening //p' "$run/line-$2.out")"
  [ -n "${!1}" ] || { echo "the line in front of port $2 did not start" >&2; exit 1; }
}

sample_client small 2000 8388608
data="$run/data"
mkdir -p "$data"
cp -r "$build/devservice-data/tls" "$build/devservice-data/signing" "$data/"
nginx_port="$(free_port)"
start_content_nginx "$run/nginx" "$data/content" "$nginx_port" "$data"
line host_line "$nginx_port"
printf '[{"url":"https://localhost:%s/","priority":1,"region":""}]' "$host_line" >"$run/hosts.json"
"$build/devservice/varnok-publish" --data-dir "$data" --hosts "$run/hosts.json" >/dev/null
start_service "$data" "$work/small"  # publishes the client, then serves it; sets $port
admin_port="$(sed -n 's/^listening https=[0-9]* http=\([0-9]*\).*/\1/p' "$data/service.out")"
line service_line "$port"

# The same files as the launcher asks the host for them, one curl config.
curl -sS --fail --cacert "$data/tls/root.pem" -o "$run/manifest.json" "https://localhost:$port/api/v1/client/manifest"
jq -r --arg base "https://localhost:$host_line/files/" --arg out "$run/curl-out/" \
  '.files[] | "url = \"\($base)\(.sha256)\"\noutput = \"\($out)\(.sha256)\""' "$run/manifest.json" >"$run/curl.cfg"
n="$(jq '.files | length' "$run/manifest.json")"

now() { date +%s%N; }
launcher_runs=() curl_runs=() curl_h2_runs=() judged=()
for i in $(seq "$runs"); do
  rm -rf "$run/game" "$run/game.launcher.log"; mkdir -p "$run/game"
  : >"$run/nginx/access.log"
  curl -sS --fail -X DELETE -o /dev/null "http://127.0.0.1:$admin_port/admin/requests"
  launcher_s="$("$bench" app "$data" "$service_line" "$run/game" | awk '{print $2}')"
  from_service="$(curl -sS --fail "http://127.0.0.1:$admin_port/admin/requests" | jq '[.[] | select(.endpoint == "files")] | length')"
  over_h2="$(awk '$2 == "HTTP/2.0" && $4 == 200 && $5 ~ /^\/files\// { n++ } END { print n + 0 }' "$run/nginx/access.log")"
  over_h1="$(awk '$2 != "HTTP/2.0" && $4 == 200 && $5 ~ /^\/files\// { n++ } END { print n + 0 }' "$run/nginx/access.log")"
  launcher_runs+=("$launcher_s")
  echo "  run $i: launcher $launcher_s s; its files: $over_h2 from the host over HTTP/2, $over_h1 over HTTP/1.x," \
       "$from_service from the service"
  [ "$over_h2" -ge "$n" ] && [ "$from_service" -eq 0 ] && judged+=("$launcher_s")

  rm -rf "$run/curl-out"; mkdir -p "$run/curl-out"
  t0=$(now)
  # Its parallel progress meter shows whatever -s says; only a failure's text is kept.
  curl -sS --fail --http1.1 --cacert "$data/tls/root.pem" --parallel --parallel-max 6 -K "$run/curl.cfg" \
    2>"$run/curl.err" || { cat "$run/curl.err" >&2; exit 1; }
  t1=$(now)
  [ "$(find "$run/curl-out" -type f | wc -l)" -eq "$n" ] || { echo "curl did not fetch every file" >&2; exit 1; }
  curl_runs+=("$(seconds "$t0" "$t1")")
  echo "  run $i: curl --parallel-max 6 --http1.1 ${curl_runs[-1]} s"

  # What the line allows many requests on one HTTP/2 connection, for scale: curl with 100 in flight.
  rm -rf "$run/curl-out"; mkdir -p "$run/curl-out"
  t0=$(now)
  curl -sS --fail --http2 --cacert "$data/tls/root.pem" --parallel --parallel-max 100 -K "$run/curl.cfg" \
    2>"$run/curl.err" || { cat "$run/curl.err" >&2; exit 1; }
  t1=$(now)
  curl_h2_runs+=("$(seconds "$t0" "$t1")")
done
middle() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
launcher_mid="$(middle "${launcher_runs[@]}")"
curl_mid="$(middle "${curl_runs[@]}")"
echo "small files over HTTP/2: $n files of ~4 KiB, line ${rtt_ms} ms round trip, ${mbit} Mbit/s (middle of $runs runs):"
echo "  launcher $launcher_mid s, curl --parallel-max 6 --http1.1 $curl_mid s, ratio launcher/curl $(ratio "$launcher_mid" "$curl_mid")"
echo "  for scale: curl --parallel-max 100 --http2 on the same line $(middle "${curl_h2_runs[@]}") s"
if [ "${#judged[@]}" -eq "$runs" ]; then
  verdict=$(awk -v r="$(ratio "$launcher_mid" "$curl_mid")" 'BEGIN { print (r <= 0.2 ? "met" : "not met") }')
  echo "  goal launcher <= 0.2 x curl: $verdict ($(ratio "$launcher_mid" "$curl_mid"))"
else
  echo "  goal launcher <= 0.2 x curl: not met: in $((runs - ${#judged[@]})) of $runs runs the launcher's files did" \
       "not all come from the content host over HTTP/2 (see the runs above)"
fi
