#!/usr/bin/env bash
# Downloads that survive a killed process: a BENCH_RESUME_FILE_BYTES file (default 1 GiB) by the per-file
# route and a BENCH_RESUME_ARCHIVE_BYTES archive (default 1.5 GB) by the archive route, each killed with SIGKILL
# at five random points and started again until it finishes. Prints every byte nginx sent for it against
# the goal (its size + 5 × 16 MiB: at most what was not yet recorded is fetched again) and checks the result.
# Data goes under $BENCH_DIR/resume (default /tmp/varnok-bench/resume) and is removed at the end.
# Usage: bench/resume_download.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build="$(realpath "${1:-build}")"
work="${BENCH_DIR:-/tmp/varnok-bench}/resume"
file_bytes="${BENCH_RESUME_FILE_BYTES:-1073741824}"
archive_bytes="${BENCH_RESUME_ARCHIVE_BYTES:-1500000000}"
bench="$build/bench/bench_client_update_timer"
command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ] ||
  { echo "resume: nginx is not installed (scripts/setup --bench installs it)" >&2; exit 1; }
. bench/build_targets.sh
build_targets bench_client_update_timer varnok-publish devservice
rm -rf "$work"; mkdir -p "$work"
. bench/release_nginx.sh
trap 'stop_nginx; rm -rf "$work"' EXIT
port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"

random_bytes() {  # random_bytes COUNT FILE
  # A finite input: cutting an endless stream short would end the cipher with SIGPIPE, a failure here.
  head -c "$1" /dev/zero | openssl enc -aes-128-ctr -nosalt -K "$(openssl rand -hex 16)" -iv 0 2>/dev/null >"$2"
}

# The signing key the launcher was built to trust: it checks the manifest it keeps against that key.
mkdir -p "$work/data" && cp -r "$build/devservice-data/signing" "$work/data/"
"$build/devservice/devservice" --data-dir "$work/data" --init-only >/dev/null
mkdir -p "$work/client/models"
write_nginx_conf "$work" "$work/data" "$port"

# killed_five_times MODE GAME_FOLDER ESTIMATE_S: runs the timer, kills it five times at random points within
# ESTIMATE_S seconds, then lets it finish. Prints the bytes nginx sent meanwhile.
killed_five_times() {
  : >"$work/nginx/sent.log"
  for kill in 1 2 3 4 5; do
    "$bench" "$1" "$work/data" "$port" "$2" >/dev/null 2>&1 &
    local pid=$!
    sleep "$(python3 -c "import random; print(round(random.uniform(0.5, $3), 2))")"
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  "$bench" "$1" "$work/data" "$port" "$2" >/dev/null
  nginx_sent "$work"
}

report() {  # report NAME SIZE SENT
  local goal=$(( $2 + 5 * 16 * 1024 * 1024 ))
  echo "  $1: $2 bytes, nginx sent $3 over six starts ($(echo "$3 $2" | awk '{printf "%.3f", $1 / $2}') × size;" \
       "goal <= $goal: $([ "$3" -le "$goal" ] && echo met || echo missed))"
}

echo "resume: five SIGKILLs each, then run to the end"
# The per-file route: one large file and nothing in the game folder.
random_bytes "$file_bytes" "$work/client/models/gta3.img"
"$build/devservice/varnok-publish" --data-dir "$work/data" --client "$work/client" --store \
  --archive-url "https://localhost:$port/downloads/client.zip" >/dev/null
ln "$work/data/release/files/models/gta3.img" "$work/nginx/files/models%2Fgta3.img"
start_nginx "$work"
t0=$(date +%s%N); curl -sk -o /dev/null "https://localhost:$port/api/v1/client/files?path=models%2Fgta3.img"; t1=$(date +%s%N)
estimate="$(echo "$t0 $t1" | awk '{printf "%.2f", ($2 - $1) / 1e9}')"
mkdir -p "$work/game"
sent="$(killed_five_times download "$work/game" "$estimate")"
cmp -s "$work/game/models/gta3.img" "$work/client/models/gta3.img" || { echo "resume: the file differs" >&2; exit 1; }
report "file (whole, per-file route)" "$file_bytes" "$sent"
stop_nginx

# The archive route: one large stored file.
rm -rf "$work/game" "$work/varnok-downloads" "$work/client/models/gta3.img" "$work/nginx/files/"*
random_bytes "$archive_bytes" "$work/client/models/gta3.img"
"$build/devservice/varnok-publish" --data-dir "$work/data" --client "$work/client" --store \
  --archive-url "https://localhost:$port/downloads/client.zip" >/dev/null
size="$(stat -c %s "$work/data/release/client.zip")"
start_nginx "$work"
mkdir -p "$work/game"
sent="$(killed_five_times archive "$work/game" "$(echo "$estimate $size $file_bytes" | awk '{printf "%.2f", $1 * $2 / $3}')")"
cmp -s "$work/game/models/gta3.img" "$work/client/models/gta3.img" || { echo "resume: the archive's file differs" >&2; exit 1; }
report "archive" "$size" "$sent"
