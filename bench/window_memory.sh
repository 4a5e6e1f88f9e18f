#!/usr/bin/env bash
# Idle memory of the launcher's window against the bare engine, both on a virtual display of their own:
#   the launcher:    varnok-launcher signed in, its client installed, the main view ready to play;
#   the bare engine: bench_blank_page, a 1000 × 700 WebKitGTK view showing about:blank.
# Both run side by side and are read at the same moment, BENCH_SETTLE seconds (default 10) after both are
# ready: the PSS (/proc/PID/smaps_rollup) of the program and of every process under it (web process, network
# process), summed; prints both and the ratio. Read at one moment, both share the libraries' pages with the
# same other processes (other WebKit programs on the machine shift PSS a lot); the two share them with each
# other too, which lowers both sums alike and so makes the ratio a little stricter than apart.
# The launcher talks to the local service on the development ports, so the run holds their lock.
#
# bench/window_memory.sh [BUILD_DIR]   (or: cmake --build build --target bench_window_memory)
set -euo pipefail
cd "$(dirname "$0")/.."
build="$(realpath "${1:-build}")"
settle="${BENCH_SETTLE:-10}"
. bench/build_targets.sh
build_targets bench_blank_page varnok-launcher varnok-ops devservice varnok-publish varnok-sample-client
work="$(mktemp -d /tmp/varnok-bench-memory.XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$work/display")"
export GSETTINGS_BACKEND=memory  # no desktop session, so no settings service

# wait_for FILE TEXT: until TEXT shows up in FILE (120 s at most).
wait_for() {
  for _ in $(seq 1200); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "window_memory: \"$2\" never showed in $1:" >&2
  cat "$1" >&2
  exit 1
}

# group_pss PID: one line per process of PID's tree, "kB name", then the sum as "kB total".
group_pss() {
  local tree=("$1") i=0 pid child
  while [ "$i" -lt "${#tree[@]}" ]; do
    for child in $(ps -o pid= --ppid "${tree[$i]}"); do tree+=("$child"); done
    i=$((i + 1))
  done
  for pid in "${tree[@]}"; do
    [ -r "/proc/$pid/smaps_rollup" ] || continue
    echo "$(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup") $(cat "/proc/$pid/comm")"
  done | awk '{ print; sum += $1 } END { print sum, "total" }'
}

show() {
  awk -v title="$1" '$2 == "total" { printf "%-28s %8.1f MiB\n", title, $1 / 1024; next }
                     { printf "  %-26s %8.1f MiB\n", $2, $1 / 1024 }' "$2"
}

# --- the bare engine ---
mkdir -p "$work/blank"
"$build/bench/bench_blank_page" "$work/blank" >"$work/blank.out" 2>&1 &
blank=$!
pids+=("$blank")
wait_for "$work/blank.out" '^loaded'

# --- the launcher: a signed-in player with the client installed, in its own folders ---
exec 9>/tmp/varnok-devports.lock
flock 9
mkdir -p "$work/data" "$work/home"
cp -r "$build/devservice-data/tls" "$build/devservice-data/signing" "$work/data/"
"$build/devservice/varnok-sample-client" --out "$work/client" >/dev/null
"$build/devservice/varnok-publish" --data-dir "$work/data" --client "$work/client" >/dev/null
"$build/devservice/devservice" --data-dir "$work/data" >"$work/service.out" 2>&1 9>&- &
pids+=($!)
wait_for "$work/service.out" '^listening'
token="$(curl -sS --fail -H 'Content-Type: application/json' -d '{"login":"bench","password":"bench-password"}' \
  http://127.0.0.1:8080/api/v1/auth/register | jq -r .token)"
manifest="$(curl -sS --fail --cacert "$work/data/tls/root.pem" https://localhost:8443/api/v1/client/manifest)"

export HOME="$work/home" APPDATA="$work/appdata" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export VARNOK_PROGRAM_DATA="$work/programdata" VARNOK_SYSTEM_FOLDER="$work/system"
mkdir -p "$APPDATA/Varnok" "$work/game"
printf '{"game_path":"%s"}' "$work/game" >"$APPDATA/Varnok/launcher_config.json"
# The client installed from its archive, which the launcher takes only after its own check verified the manifest.
"$build/launcher/main/varnok-ops" CheckClientUpdate >/dev/null 2>"$work/install.err" &&
  "$build/launcher/main/varnok-ops" DownloadAndExtractArchive "$(jq .archive_url <<<"$manifest")" \
    "$(jq .archive_sha256 <<<"$manifest")" "$(jq .archive_size <<<"$manifest")" >/dev/null 2>"$work/install.err" ||
  { echo "window_memory: the client did not install:" >&2; tail -n 5 "$work/install.err" >&2; exit 1; }

# The page finds the player's token where the sign-in leaves it, and says when the play button is ready.
cat >"$work/signed-in.js" <<JS
localStorage.setItem("token", "$token");
localStorage.setItem("hasLaunched", "true");
const benchReady = setInterval(() => {
  const button = document.getElementById("play-button");
  if (button.style.display === "block" && !button.classList.contains("inactive")) {
    clearInterval(benchReady);
    console.log("bench: ready");
  }
}, 200);
JS
VARNOK_TEST_SCRIPT="$work/signed-in.js" "$build/launcher/main/varnok-launcher" >"$work/launcher.out" 2>&1 9>&- &
launcher=$!
pids+=("$launcher")
wait_for "$work/launcher.out" 'bench: ready'
sleep "$settle"
group_pss "$blank" >"$work/blank.pss"
group_pss "$launcher" >"$work/launcher.pss"

show "bare engine, blank page" "$work/blank.pss"
show "launcher window, idle" "$work/launcher.pss"
awk 'NR == FNR { if ($2 == "total") blank = $1; next } $2 == "total" { printf "ratio launcher/bare engine: %.2f (goal <= 1.15)\n", $1 / blank }' \
  "$work/blank.pss" "$work/launcher.pss"
