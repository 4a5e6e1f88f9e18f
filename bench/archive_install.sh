#!/usr/bin/env bash
# Archive install against the standard tools on the same archive from the same local service:
#   the launcher:  varnok-ops DownloadAndExtractArchive URL SHA SIZE   (download with resume support,
#                  length and digest check, extraction, finalisation), after its client check (not timed)
#   the pipeline:  curl -o + sha256sum + unzip -o
# Prints wall time and peak memory (/usr/bin/time -v) of both and their ratios.
#
# bench/archive_install.sh BUILD_DIR [BYTES] [FILES]   (default ~1 GiB in 300 files; data under /tmp only)
set -euo pipefail

build=$(realpath "${1:?usage: archive_install.sh BUILD_DIR [BYTES] [FILES]}")
bytes=${2:-1073741824}
files=${3:-300}
. "$(dirname "$0")/build_targets.sh"
build_targets varnok-ops devservice varnok-publish varnok-sample-client
ops=${VARNOK_OPS:-$build/launcher/main/varnok-ops}
devservice=${DEVSERVICE:-$build/devservice/devservice}
publish=${VARNOK_PUBLISH:-$build/devservice/varnok-publish}
sample_client=${VARNOK_SAMPLE_CLIENT:-$build/devservice/varnok-sample-client}
work=$(mktemp -d /tmp/varnok-bench-archive.XXXXXX)
service_pid=""
cleanup() {
  if [ -n "$service_pid" ]; then kill "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The service runs on the development chain the launcher was built to pin, at the address it was built to
# ask (the development HTTPS port, so the run holds the development ports' lock): the archive's files are
# compared with the manifest the launcher's own check verified there.
mkdir -p "$work/data"
cp -r "$build/devservice-data/tls" "$build/devservice-data/signing" "$work/data/"
echo "sample client: $bytes bytes in $files files" >&2
"$sample_client" --out "$work/client" --bytes "$bytes" --files "$files" >/dev/null
"$publish" --data-dir "$work/data" --client "$work/client" >/dev/null
exec 9>/tmp/varnok-devports.lock
flock 9
"$devservice" --data-dir "$work/data" --https-port 8443 --http-port 0 >"$work/service.log" 2>&1 9>&- &
service_pid=$!
for _ in $(seq 100); do grep -q '^listening' "$work/service.log" && break; sleep 0.1; done
port=$(sed -n 's/^listening https=\([0-9]*\).*/\1/p' "$work/service.log")
[ -n "$port" ] || { cat "$work/service.log" >&2; exit 1; }
root="$work/data/tls/root.pem"
manifest=$(curl -sS --fail --cacert "$root" "https://localhost:$port/api/v1/client/manifest")
url=$(jq -r .archive_url <<<"$manifest")
sha=$(jq -r .archive_sha256 <<<"$manifest")
size=$(jq -r .archive_size <<<"$manifest")
echo "archive: $url, $size bytes" >&2

# Runs a command under /usr/bin/time -v; prints "seconds kilobytes". Each side starts with nothing of the
# other's, or of the set-up's, waiting to be written back: the sample client and the archive (2 GiB) or the
# other side's output would otherwise be flushed to disk while the measured side writes, and whichever side
# runs first would pay for the set-up.
measure() {
  sync
  /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null 2>"$work/stderr.txt" || { cat "$work/stderr.txt" >&2; exit 1; }
  local wall rss
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time.txt" |
    awk -F: '{ if (NF == 3) print $1 * 3600 + $2 * 60 + $3; else print $1 * 60 + $2 }')
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")
  echo "$wall $rss"
}

# The launcher, with its data, game folder and system folders under the work folder.
export APPDATA="$work/appdata" VARNOK_PROGRAM_DATA="$work/programdata" VARNOK_SYSTEM_FOLDER="$work/system"
mkdir -p "$APPDATA/Varnok" "$work/game-launcher"
printf '{"game_path":"%s"}' "$work/game-launcher" >"$APPDATA/Varnok/launcher_config.json"
"$ops" CheckClientUpdate >/dev/null 2>"$work/check.txt" || { cat "$work/check.txt" >&2; exit 1; }  # not timed
read -r ours_s ours_kb < <(measure "$ops" DownloadAndExtractArchive "\"$url\"" "\"$sha\"" "$size")
rm -rf "$work/game-launcher"

mkdir -p "$work/game-tools"
read -r tools_s tools_kb < <(measure sh -c "curl -sS --fail --cacert '$root' -o '$work/client.zip' '$url' &&
  sha256sum '$work/client.zip' | grep -q '^$sha ' && unzip -o -q '$work/client.zip' -d '$work/game-tools'")

awk -v os="$ours_s" -v ok="$ours_kb" -v ts="$tools_s" -v tk="$tools_kb" -v size="$size" 'BEGIN {
  printf "%-30s %9s %9s %10s\n", "", "seconds", "MiB/s", "peak MiB"
  printf "%-30s %9.2f %9.1f %10.1f\n", "launcher archive install", os, size / 1048576 / os, ok / 1024
  printf "%-30s %9.2f %9.1f %10.1f\n", "curl + sha256sum + unzip -o", ts, size / 1048576 / ts, tk / 1024
  printf "ratio launcher/pipeline: time %.2f (goal <= 0.5), peak memory %.2f; launcher peak %.1f MiB (goal <= 32)\n", os / ts, ok / tk, ok / 1024
}'
