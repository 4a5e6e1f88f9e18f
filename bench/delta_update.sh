#!/usr/bin/env bash
# A changed large file fetched as a delta, against zsync on the same files, both from nginx on loopback
# through tools/line_proxy.py playing a line of BENCH_RATE_MBIT (default 100) Mbit/s with BENCH_DELAY_MS
# (default 10) ms each way:
#   (a) ten scattered edits of 100 KiB, (b) 10 MiB inserted in the middle, (c) 1 % of the bytes changed at
#   random places (single bytes), each of a BENCH_DELTA_BYTES file (default 1 GiB).
# For each: the bytes nginx sent (index or control file included) and the whole update's time, the launcher's
# (DownloadClientFiles after the check, the comparing, building and final digest included) against zsync's
# (zsync -i OLD, its control file made beforehand with zsyncmake as the publisher makes the index), and the
# whole file's time at the same rate once with curl. Then the launcher's scan of the old file (chunking and
# fast digests) in GB/s. Data goes under $BENCH_DIR/delta (default /tmp/varnok-bench/delta) and is removed at
# the end; it needs about six times the file's size on disk.
# Usage: bench/delta_update.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build="$(realpath "${1:-build}")"
work="${BENCH_DIR:-/tmp/varnok-bench}/delta"
size="${BENCH_DELTA_BYTES:-1073741824}"
rate="${BENCH_RATE_MBIT:-100}"
delay="${BENCH_DELAY_MS:-10}"
bench="$build/bench/bench_client_update_timer"
for tool in nginx zsync zsyncmake; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] ||
    { echo "delta: $tool is not installed (scripts/setup --bench installs it)" >&2; exit 1; }
done
. bench/build_targets.sh
build_targets bench_client_update_timer devservice varnok-publish
rm -rf "$work"; mkdir -p "$work"
proxies=()
stop_proxies() { for p in "${proxies[@]}"; do kill "$p" 2>/dev/null || true; done; proxies=(); }
trap 'stop_proxies; stop_nginx; rm -rf "$work"' EXIT

seconds() { echo "$1 $2" | awk '{printf "%.2f", ($2 - $1) / 1e9}'; }
percent() { echo "$1 $size" | awk '{printf "%.2f", 100 * $1 / $2}'; }  # of the file's size
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# The old file: pseudo-random bytes (AES-CTR over zeros), as incompressible as a game archive.
# (Cipher a finite input: cutting an endless stream short would end the cipher with SIGPIPE, a failure here.)
head -c "$size" /dev/zero | openssl enc -aes-128-ctr -nosalt -K 000102030405060708090a0b0c0d0e0f -iv 0 2>/dev/null >"$work/old.img"

# make_new CASE: writes $work/new.img from old.img with that case's change.
make_new() {
  python3 - "$1" "$work/old.img" "$work/new.img" <<'PY'
import os, random, sys
case, old, new = sys.argv[1:]
rng = random.Random(23)
data = bytearray(open(old, "rb").read())
if case == "a":
    for _ in range(10):
        at = rng.randrange(len(data) - 102400)
        data[at:at + 102400] = os.urandom(102400)
elif case == "b":
    mid = len(data) // 2
    data[mid:mid] = os.urandom(10 * 1024 * 1024)
else:
    for _ in range(len(data) // 100):
        data[rng.randrange(len(data))] ^= 1 + rng.randrange(255)
open(new, "wb").write(data)
PY
}

. bench/release_nginx.sh
# proxy VAR TARGET_PORT: starts a delay-and-rate proxy in front of the port and sets VAR to its own port.
proxy() {
  python3 tools/line_proxy.py --target "127.0.0.1:$2" --delay-ms "$delay" --rate-mbit "$rate" >"$work/proxy-$2.out" &
  proxies+=($!)
  for _ in $(seq 100); do grep -q '^listening' "$work/proxy-$2.out" 2>/dev/null && break; sleep 0.1; done
  printf -v "$1" '%s' "$(sed -n 's/^listening //p' "$work/proxy-$2.out")"
}
# The release over HTTPS for the launcher and $work/plain over HTTP for zsync (which speaks no TLS), each behind
# a proxy of its own: launcher_port and zsync_port.
serve() {
  https_port="$(free_port)"; http_port="$(free_port)"
  write_nginx_conf "$work" "$work/data" "$https_port" "max_ranges 100;" \
    "server { listen 127.0.0.1:$http_port; location / { default_type application/octet-stream; root $work/plain; } }"
  start_nginx "$work"
  proxy launcher_port "$https_port"; proxy zsync_port "$http_port"
}
unserve() { stop_proxies; stop_nginx; }
sent() { nginx_sent "$work" "$1"; }

# The development chain and signing key, made by the local service once.
# The signing key the launcher was built to trust: it checks the manifest it keeps against that key.
mkdir -p "$work/data" && cp -r "$build/devservice-data/signing" "$work/data/"
"$build/devservice/devservice" --data-dir "$work/data" --init-only >/dev/null
mkdir -p "$work/plain" "$work/nginx/files"

results=()
for case in a b c; do
  make_new "$case"
  rm -rf "$work/client" "$work/data/release"; mkdir -p "$work/client/models"
  ln "$work/new.img" "$work/client/models/gta3.img"
  "$build/devservice/varnok-publish" --data-dir "$work/data" --client "$work/client" --store >/dev/null
  rm -f "$work/nginx/files/"*; ln "$work/data/release/files/models/gta3.img" "$work/nginx/files/models%2Fgta3.img"
  index_bytes="$(stat -c %s "$work/data/release/chunks/"*)"
  rm -f "$work/plain/"*; ln "$work/new.img" "$work/plain/new.img"
  (cd "$work/plain" && zsyncmake -u new.img -o new.img.zsync new.img >/dev/null 2>&1)
  zsync_control="$(stat -c %s "$work/plain/new.img.zsync")"
  rm -f "$work/client/models/gta3.img" "$work/new.img"

  serve
  : >"$work/nginx/sent.log"
  rm -rf "$work/game"; mkdir -p "$work/game/models"; cp "$work/old.img" "$work/game/models/gta3.img"
  launcher_s="$("$bench" download "$work/data" "$launcher_port" "$work/game" | awk '{print $2}')"
  cmp -s "$work/game/models/gta3.img" "$work/plain/new.img" || { echo "delta: the launcher's file differs" >&2; exit 1; }
  launcher_bytes="$(sent "$https_port")"
  rm -rf "$work/game" "$work/varnok-downloads"

  cp "$work/old.img" "$work/zsync-seed.img"
  t0=$(date +%s%N)
  (cd "$work" && zsync -q -i zsync-seed.img -o zsync-out.img "http://127.0.0.1:$zsync_port/new.img.zsync" >/dev/null 2>&1)
  t1=$(date +%s%N)
  cmp -s "$work/zsync-out.img" "$work/plain/new.img" || { echo "delta: zsync's file differs" >&2; exit 1; }
  zsync_bytes="$(sent "$http_port")"
  rm -f "$work/zsync-seed.img" "$work/zsync-out.img"*
  unserve
  ours="($case) launcher $launcher_bytes bytes ($(percent "$launcher_bytes") %, index $index_bytes), $launcher_s s"
  results+=("$ours; zsync $zsync_bytes bytes ($(percent "$zsync_bytes") %, control file $zsync_control), $(seconds "$t0" "$t1") s")
done

# The whole file at the same rate, once.
serve
t0=$(date +%s%N); curl -s -o /dev/null "http://127.0.0.1:$zsync_port/new.img"; t1=$(date +%s%N)
unserve
whole_s="$(seconds "$t0" "$t1")"

cat "$work/old.img" >/dev/null  # in the page cache, as the launcher's own check leaves it
scan="$("$bench" scan "$work/old.img")"

echo "delta: a $size-byte file over a $rate Mbit/s line ($delay ms each way); the whole file takes $whole_s s (curl)"
for line in "${results[@]}"; do echo "  $line"; done
echo "  scan of the old file: $scan"
