#!/usr/bin/env bash
# The client update on a long line: every connection goes through tools/line_proxy.py (default 100 ms round
# trip, 100 Mbit/s each way), as a player far from the server sees it. Against the local service and against
# nginx serving the same files:
#   1. 2,000 files of ~4 KiB and 200 files of ~1 MiB: the launcher's DownloadClientFiles one at a time and six
#      at once (manifest check before it, not timed; its connection is open) against
#      `curl --parallel --parallel-max 6` and `aria2c -j 6` over the same URLs (whole process: start,
#      handshakes, all files), beside the bandwidth time (bytes / rate);
#   2. the archive of the 200-file client (local service only): the launcher's download (DownloadAndExtractArchive
#      up to its first "unpacking" event, after its client check, not timed) against `curl -o`. The line takes
#      the development HTTPS port there, the address the launcher was built to ask, so that part holds the
#      development ports' lock.
# Usage: bench/long_line.sh [BUILD_DIR] (nginx and aria2: scripts/setup --bench). LINE_RTT_MS, LINE_MBIT change
# the line; BENCH_DIR (default /tmp/varnok-bench) keeps the sample clients for the next run. Takes ~15 minutes:
# one at a time over the small files pays 2,000 round trips per server.
set -euo pipefail
cd "$(dirname "$0")/.."
build="$(realpath "${1:-build}")"
work="${BENCH_DIR:-/tmp/varnok-bench}"
rtt_ms="${LINE_RTT_MS:-100}"
mbit="${LINE_MBIT:-100}"
bench="$build/bench/bench_client_update_timer"
. bench/build_targets.sh
build_targets bench_client_update_timer varnok-ops devservice varnok-publish varnok-sample-client
mkdir -p "$work"
. bench/served_client.sh

proxy_pid=""
stop_proxy() { [ -n "$proxy_pid" ] && kill "$proxy_pid" 2>/dev/null && wait "$proxy_pid" 2>/dev/null || true; proxy_pid=""; }
trap 'stop_proxy; stop_service; stop_nginx' EXIT
# start_proxy [LISTEN_PORT]: the line in front of the server on $port (on a free port by default); sets $line_port.
start_proxy() {
  python3 tools/line_proxy.py --target "127.0.0.1:$port" --listen-port "${1:-0}" --delay-ms "$((rtt_ms / 2))" \
    --rate-mbit "$mbit" >"$work/proxy.out" &
  proxy_pid=$!
  for _ in $(seq 100); do grep -q '^listening' "$work/proxy.out" 2>/dev/null && break; sleep 0.1; done
  line_port="$(sed -n 's/^listening \([0-9]*\)/\1/p' "$work/proxy.out")"
  [ -n "$line_port" ] || { echo "the line proxy did not start" >&2; exit 1; }
}
now() { date +%s%N; }
# bandwidth SET: seconds the listed bytes take at the line's rate.
bandwidth() { awk -v b="$(du -sb --exclude=.varnok-client "$work/$1" | cut -f1)" -v r="$mbit" 'BEGIN {printf "%.2f", b * 8 / (r * 1e6)}'; }

# over_line SET SERVER: the four fetchers over the line to SERVER (on $port, with $data's chain); prints a row.
over_line() {
  local set=$1 server=$2 t0 t1 one six curl_s aria_s
  start_proxy
  sed "s/PORT/$line_port/" "$work/$set-curl.cfg.in" >"$work/$set-curl.cfg"
  sed "s/PORT/$line_port/" "$work/$set-aria2.in" >"$work/$set-aria2"
  rm -rf "$work/$set-game"; mkdir -p "$work/$set-game"
  one="$("$bench" download "$data" "$line_port" "$work/$set-game" 1 | awk '{print $2}')"
  rm -rf "$work/$set-game"; mkdir -p "$work/$set-game"
  six="$("$bench" download "$data" "$line_port" "$work/$set-game" 6 | awk '{print $2}')"
  rm -rf "$work/$set-out"; mkdir -p "$work/$set-out"
  t0=$(now)
  # Its parallel progress meter shows whatever -s says; only a failure's text is kept.
  curl -sS --fail --create-dirs --cacert "$data/tls/root.pem" --parallel --parallel-max 6 -K "$work/$set-curl.cfg" \
    2>"$work/curl.err" || { cat "$work/curl.err" >&2; exit 1; }
  t1=$(now); curl_s=$(seconds "$t0" "$t1")
  if command -v aria2c >/dev/null 2>&1; then
    rm -rf "$work/$set-out"; mkdir -p "$work/$set-out"
    t0=$(now)
    # Its own resolver asks the name server even for localhost, which fails where there is none to reach (in
    # a network namespace of loopback alone); the system's reads /etc/hosts first, as curl's does.
    aria2c -q -j 6 --async-dns=false --ca-certificate="$data/tls/root.pem" --auto-file-renaming=false \
      --allow-overwrite=true --file-allocation=none -i "$work/$set-aria2"
    t1=$(now); aria_s=$(seconds "$t0" "$t1")
  else
    aria_s="-"
  fi
  stop_proxy
  printf "  %-14s %-6s %8s %8s %8s %8s %10s   six/curl %s\n" "$set ($n)" "$server" "$one" "$six" "$curl_s" "$aria_s" \
    "$(bandwidth "$set")" "$(ratio "$six" "$curl_s")"
}

echo "line: ${rtt_ms} ms round trip, ${mbit} Mbit/s each way (tools/line_proxy.py); seconds:"
printf "  %-14s %-6s %8s %8s %8s %8s %10s\n" "files" "server" "1 at once" "6" "curl -Z" "aria2c" "bandwidth"
for file_set in "small 2000 8388608" "medium 200 209715200"; do
  read -r set files bytes <<<"$file_set"
  sample_client "$set" "$files" "$bytes"
  data="$work/$set-data"
  # The service runs on the development chain varnok-ops was built to pin.
  rm -rf "$data"; mkdir -p "$data"
  cp -r "$build/devservice-data/tls" "$build/devservice-data/signing" "$data/"
  start_service "$data" "$work/$set"
  url_lists "$data" "$work/$set" "$set"
  over_line "$set" service
  if [ "$set" = medium ]; then
    # --- 2. the archive of the same client, on the same line ---
    # The archive's address, digest and size must be those of the manifest the launcher's check verified, and
    # the service names the address it was asked at: the line on the development port, for the check and the
    # download alike.
    exec 9>/tmp/varnok-devports.lock
    flock 9
    start_proxy 8443
    manifest=$(curl -sS --fail --cacert "$data/tls/root.pem" "https://localhost:$line_port/api/v1/client/manifest")
    url=$(jq -r .archive_url <<<"$manifest")
    sha=$(jq -r .archive_sha256 <<<"$manifest")
    size=$(jq -r .archive_size <<<"$manifest")
    export APPDATA="$work/appdata" VARNOK_PROGRAM_DATA="$work/programdata" VARNOK_SYSTEM_FOLDER="$work/system"
    rm -rf "$work/appdata" "$work/archive-game"; mkdir -p "$APPDATA/Varnok" "$work/archive-game"
    printf '{"game_path":"%s"}' "$work/archive-game" >"$APPDATA/Varnok/launcher_config.json"
    rm -f "$work/unpacking-at" "$work/archive-events"
    "$build/launcher/main/varnok-ops" CheckClientUpdate >/dev/null 2>"$work/archive-events" ||
      { tail -n 5 "$work/archive-events" >&2; exit 1; }
    t0=$(now)
    # Only the download is timed; the install then runs to its end, which must be a success.
    "$build/launcher/main/varnok-ops" DownloadAndExtractArchive "\"$url\"" "\"$sha\"" "$size" 2>&1 >/dev/null |
      while IFS= read -r event; do
        case "$event" in *'"stage":"unpacking"'*) [ -s "$work/unpacking-at" ] || now >"$work/unpacking-at" ;; esac
        printf '%s\n' "$event" >>"$work/archive-events"
      done || { echo "the archive install failed:" >&2; tail -n 5 "$work/archive-events" >&2; exit 1; }
    [ -s "$work/unpacking-at" ] || { echo "the archive install never unpacked: $APPDATA/Varnok/launcher.log" >&2; exit 1; }
    archive_s=$(seconds "$t0" "$(cat "$work/unpacking-at")")
    t0=$(now)
    curl -sS --fail --cacert "$data/tls/root.pem" -o "$work/archive.zip" "$url"
    t1=$(now); curl_archive_s=$(seconds "$t0" "$t1")
    rm -f "$work/archive.zip"; rm -rf "$work/archive-game" "$work/appdata"
    stop_proxy
    exec 9>&-
  fi
  stop_service
  if have_nginx; then
    start_nginx "$data" "$set"
    over_line "$set" nginx
    stop_nginx
  fi
done
bw=$(awk -v b="$size" -v r="$mbit" 'BEGIN {printf "%.2f", b * 8 / (r * 1e6)}')
echo "  archive ($size bytes): launcher download $archive_s s, curl -o $curl_archive_s s, bandwidth $bw s," \
     "ratio launcher/curl $(ratio "$archive_s" "$curl_archive_s") (goal <= 1.05)"
echo "goals: six at once <= 1.0 x curl -Z; small files <= bandwidth + 5 s; medium files <= 1.15 x bandwidth"
