#!/usr/bin/env bash
# Patch day: many launchers update one client at once from three caching edges, two of which fail.
#   An origin nginx serves the published content tree (plain http); three edges (Debian's varnish, each on
#   its own cache) pull from it; each edge reaches the players through its uplink, a line proxy capped at
#   EDGE_MBIT (default 200) Mbit/s with EDGE_DELAY_MS (default 10) ms each way. The local service gives the
#   metadata (manifest, the signed host list naming the three edges) through an uncapped line that counts
#   its bytes. edge1 cuts every connection after 16 KB, then stays silent; edge3 is stopped (its uplink
#   goes) once half the install's bytes have been served; edge2 holds.
#   PLAYERS launcher processes (varnok-ops, default the larger of 20 and the cores), each with a home, data
#   and game folder of its own, do at once: a first install by the archive (its check, then
#   DownloadAndExtractArchive), then, once the next version is published, a patch of many small files and
#   two large ones (its check, then DownloadClientFiles).
# Prints: installs ended right / started (exit status and every listed file's digest against the manifest);
# the bytes served by the origin (its access log, per edge), by each edge (varnishncsa, and what its uplink
# passed to the players) and by the service (its line); each phase's time against what the working edges'
# uplinks allow; how soon the players dropped a failing edge (their logs, stamped as written) and how soon
# the archive's next byte came after. Each goal is printed met or not met with its figure.
# Usage: bench/patch_day.sh [BUILD_DIR]. Runs in a network namespace of its own (it makes one; the players
# ask the development port 8443 there). Data under $BENCH_DIR/patch-day (default /tmp/varnok-bench),
# removed at the end; about 60 MB a player on disk. Takes ~2 minutes.
set -euo pipefail
if [ -z "${PATCH_DAY_NAMESPACE:-}" ]; then
  exec unshare -n env PATCH_DAY_NAMESPACE=1 sh -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
cd "$(dirname "$0")/.."
build="$(realpath "${1:-build}")"
run="${BENCH_DIR:-/tmp/varnok-bench}/patch-day"
players="${PLAYERS:-$(($(nproc) > 20 ? $(nproc) : 20))}"
mbit="${EDGE_MBIT:-200}"
delay="${EDGE_DELAY_MS:-10}"
ops="$build/launcher/main/varnok-ops"
command -v varnishd >/dev/null 2>&1 || [ -x /usr/sbin/varnishd ] ||
  { echo "patch day: varnish is not installed (scripts/setup installs it)" >&2; exit 1; }
. bench/build_targets.sh
build_targets varnok-ops varnok-system devservice varnok-publish varnok-sample-client
. bench/served_client.sh
. bench/content_nginx.sh
rm -rf "$run"; mkdir -p "$run"

pids=()
stop_all() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
  stop_content_nginx "$run/origin"
}
trap 'stop_all; rm -rf "$run"' EXIT
now_ms() { date +%s%3N; }

# --- the two versions: a client of small files and two large ones, then a patch of many small files and
# scattered edits of the large ones ---
"$build/devservice/varnok-sample-client" --out "$run/v1" --files 300 --bytes 12000000 >/dev/null
python3 - "$run/v1" "$run/v2" <<'PY'
import os, random, shutil, sys
v1, v2 = sys.argv[1:]
rng = random.Random(34)
def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if os.path.exists(path): os.unlink(path)
    open(path, "wb").write(data)
for name, size in (("models/gta3.img", 16 << 20), ("models/gta_int.img", 12 << 20)):
    write(os.path.join(v1, name), rng.randbytes(size))
shutil.copytree(v1, v2)
# The resources change; the client's own files (its settings among them, which a launcher installs only once)
# stay as they were.
resources = os.path.join(v2, "mods", "deathmatch", "resources")
small = sorted(os.path.join(d, f)[len(v2) + 1:] for d, _, fs in os.walk(resources) for f in fs)
for rel in rng.sample(small, 250):
    write(os.path.join(v2, rel), rng.randbytes(os.path.getsize(os.path.join(v2, rel))))
for i in range(150):
    write(os.path.join(v2, "mods/deathmatch/resources/patch/p%03d.dat" % i), rng.randbytes(rng.randrange(2048, 8192)))
for name in ("models/gta3.img", "models/gta_int.img"):
    data = bytearray(open(os.path.join(v2, name), "rb").read())
    for _ in range(16):
        at = rng.randrange(len(data) - 131072)
        data[at:at + 131072] = rng.randbytes(131072)
    write(os.path.join(v2, name), bytes(data))
PY

# --- the hosts ---
data="$run/data"
mkdir -p "$data"
cp -r "$build/devservice-data/tls" "$build/devservice-data/signing" "$data/"
origin_port="$(free_port)"
start_content_nginx "$run/origin" "$data/content" "$origin_port"

# line NAME TARGET_PORT [ARG ...]: a line proxy in front of the port, its output in $run/NAME.line; sets
# line_port[NAME] and line_pid[NAME].
declare -A line_port=() line_pid=()
line() {
  local name=$1 target=$2
  shift 2
  python3 tools/line_proxy.py --target "127.0.0.1:$target" "$@" >"$run/$name.line" &
  line_pid[$name]=$!
  pids+=($!)
  for _ in $(seq 100); do grep -q '^listening' "$run/$name.line" 2>/dev/null && break; sleep 0.1; done
  line_port[$name]="$(sed -n 's/^listening //p' "$run/$name.line")"
  [ -n "${line_port[$name]}" ] || { echo "the line $name did not start" >&2; exit 1; }
}
# served NAME: the bytes the line has passed to the players so far (asked of the running proxy, or its last
# word once it has stopped).
served() {
  local before
  before="$(grep -c '^served' "$run/$1.line" || true)"
  if kill -USR1 "${line_pid[$1]}" 2>/dev/null; then
    for _ in $(seq 100); do [ "$(grep -c '^served' "$run/$1.line" || true)" -gt "$before" ] && break; sleep 0.02; done
  fi
  sed -n 's/^served \([0-9]*\) bytes.*/\1/p' "$run/$1.line" | tail -n 1 | grep . || echo 0
}

edges=(edge1 edge2 edge3)
for edge in "${edges[@]}"; do
  mkdir -p "$run/$edge"
  # The edges' shared rules, and a header that tells them apart in the origin's log.
  printf 'vcl 4.1;\nbackend origin { .host = "127.0.0.1"; .port = "%s"; }\ninclude "%s";\n%s\n' "$origin_port" \
    "$PWD/tools/content_edge.vcl" "sub vcl_backend_fetch { set bereq.http.X-Edge = \"$edge\"; }" >"$run/$edge/edge.vcl"
  port="$(free_port)"
  # -j none: as root it would switch to the varnish user.
  varnishd -F -j none -n "$run/$edge/varnish" -a "127.0.0.1:$port" -f "$run/$edge/edge.vcl" -s malloc,256m -T none \
    >"$run/$edge/varnishd.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/.ready")" = 204 ] && break; sleep 0.1; done
  [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/.ready")" = 204 ] ||
    { echo "the edge $edge did not start: $(cat "$run/$edge/varnishd.out")" >&2; exit 1; }
  varnishncsa -n "$run/$edge/varnish" -w "$run/$edge/ncsa.log" -F '%b %s %U' &
  pids+=($!)
  fault=()
  [ "$edge" = edge1 ] && fault=(--cut-after 16384)
  line "$edge" "$port" --delay-ms "$delay" --rate-mbit "$mbit" "${fault[@]}"
done
jq -n --arg a "${line_port[edge1]}" --arg b "${line_port[edge2]}" --arg c "${line_port[edge3]}" \
  '[$a, $b, $c] | map({url: "http://127.0.0.1:\(.)/", priority: 1, region: ""})' >"$run/hosts.json"
"$build/devservice/varnok-publish" --data-dir "$data" --hosts "$run/hosts.json" >/dev/null
"$build/devservice/varnok-publish" --data-dir "$data" --client "$run/v1" --store >/dev/null
"$build/devservice/devservice" --data-dir "$data" --https-port 0 --http-port 0 >"$data/service.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q '^listening' "$data/service.out" 2>/dev/null && break; sleep 0.1; done
service_port="$(sed -n 's/^listening https=\([0-9]*\).*/\1/p' "$data/service.out")"
[ -n "$service_port" ] || { cat "$data/service.out" >&2; exit 1; }
# The players ask the development port, where the service's line counts what it passes.
line service "$service_port" --listen-port 8443 --delay-ms 0

# --- the players ---
for i in $(seq "$players"); do
  home="$run/players/$i"
  mkdir -p "$home/appdata/Varnok" "$home/game"
  printf '{"game_path":"%s"}' "$home/game" >"$home/appdata/Varnok/launcher_config.json"
done
watched=()
for i in $(seq "$players"); do
  watched+=("$run/players/$i/appdata/Varnok/launcher.log" "$run/players/$i/install.events" "$run/players/$i/patch.events")
done
python3 bench/stamp_lines.py "${watched[@]}" &
stamper=$!
pids+=($stamper)

# player I PHASE: one launcher's part of the phase in its own home; "STATUS END_MS" in its PHASE.rc.
player() {
  local home="$run/players/$1" phase=$2 rc=0
  export APPDATA="$home/appdata" VARNOK_PROGRAM_DATA="$home/programdata" VARNOK_SYSTEM_FOLDER="$home/system"
  "$ops" CheckClientUpdate >"$home/$phase-check.json" 2>"$home/$phase-check.events" || rc=$?
  if [ "$rc" -eq 0 ] && [ "$phase" = install ]; then
    now_ms >"$home/install.start"
    "$ops" DownloadAndExtractArchive "$(jq .archive_url "$home/install-check.json")" \
      "$(jq .archive_sha256 "$home/install-check.json")" "$(jq .archive_size "$home/install-check.json")" \
      >/dev/null 2>"$home/install.events" || rc=$?
  elif [ "$rc" -eq 0 ]; then
    now_ms >"$home/patch.start"
    "$ops" DownloadClientFiles "$(jq -c .files "$home/patch-check.json")" >/dev/null 2>"$home/patch.events" || rc=$?
  fi
  echo "$rc $(now_ms)" >"$home/$phase.rc"
}
all_served() { local n=0; for name in "${edges[@]}" service; do n=$((n + $(served "$name"))); done; echo "$n"; }
done_count() { compgen -G "$run/players/*/$1.rc" | wc -l; }
# ended_right PHASE: the players whose call succeeded and whose game folder holds every listed file of the
# published manifest with its digest.
ended_right() {
  jq -r '.files[] | "\(.sha256)  \(.path)"' "$data/release/manifest.json" >"$run/$1.sums"
  local ok=0 i
  for i in $(seq "$players"); do
    [ "$(cut -d' ' -f1 "$run/players/$i/$1.rc")" = 0 ] &&
      (cd "$run/players/$i/game" && sha256sum --quiet -c "$run/$1.sums" >/dev/null 2>&1) && ok=$((ok + 1))
  done
  echo "$ok"
}
last_end() { cat "$run"/players/*/"$1.rc" | awk '$2 > m { m = $2 } END { print m }'; }

declare -A start_ms=() end_ms=() right=() before=() after=() service_before=() service_after=()
# phase NAME [STOP_AT_BYTES]: every player at once; with STOP_AT_BYTES, edge3's uplink stops once that many
# bytes have been served in the phase.
stopped_at="" served_at_stop=0
phase() {
  local name=$1 stop_at=${2:-} i playing=()
  service_before[$name]="$(served service)"
  before[$name]="$(all_served)"
  start_ms[$name]="$(now_ms)"
  for i in $(seq "$players"); do
    player "$i" "$name" &
    playing+=($!)
  done
  while [ "$(done_count "$name")" -lt "$players" ]; do
    if [ -n "$stop_at" ] && [ -z "$stopped_at" ] && [ $(($(all_served) - ${before[$name]})) -ge "$stop_at" ]; then
      served_at_stop=$(($(all_served) - ${before[$name]}))
      stopped_at="$(now_ms)"
      kill "${line_pid[edge3]}"
      wait "${line_pid[edge3]}" 2>/dev/null || true
    fi
    sleep 0.2
  done
  wait "${playing[@]}"
  end_ms[$name]="$(last_end "$name")"
  after[$name]="$(all_served)"
  service_after[$name]="$(served service)"
  right[$name]="$(ended_right "$name")"
}

archive_size="$(jq .archive_size "$data/release/manifest.json")"
phase install $((players * archive_size / 2))
"$build/devservice/varnok-publish" --data-dir "$data" --client "$run/v2" --store >/dev/null
phase patch
kill "$stamper"; wait "$stamper" 2>/dev/null || true
for name in "${edges[@]}" service; do kill "${line_pid[$name]}" 2>/dev/null || true; done
for name in "${edges[@]}" service; do wait "${line_pid[$name]}" 2>/dev/null || true; done
for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done  # the edges' logs are written to their end
for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
pids=()

# --- the figures ---
python3 - "$run" "$players" "$mbit" "$archive_size" "$stopped_at" "$served_at_stop" \
  "${line_port[edge1]}" "${line_port[edge3]}" \
  "${start_ms[install]}" "${end_ms[install]}" "${right[install]}" "${before[install]}" "${after[install]}" \
  "${start_ms[patch]}" "${end_ms[patch]}" "${right[patch]}" "${before[patch]}" "${after[patch]}" \
  $((service_after[install] - service_before[install])) $((service_after[patch] - service_before[patch])) <<'PY'
import collections, glob, json, os, statistics, sys
(run, players, mbit, archive_size, stopped_at, served_at_stop, cut_port, stop_port,
 i_start, i_end, i_right, i_before, i_after, p_start, p_end, p_right, p_before, p_after,
 i_service, p_service) = sys.argv[1:]
players, archive_size, served_at_stop = int(players), int(archive_size), int(served_at_stop)
rate = float(mbit) * 1e6 / 8
data = os.path.join(run, "data")

def line_served(name):
    counts = [int(l.split()[1]) for l in open(os.path.join(run, name + ".line")) if l.startswith("served ")]
    return counts[-1] if counts else 0

def goal(ok, text, unjudged=""):
    """unjudged: why the run cannot tell, when it cannot."""
    print(f"  goal {text}: " + (f"not judged: {unjudged}" if unjudged else "met" if ok else "not met"))

print(f"patch day: {players} players; three edges, each uplink {mbit} Mbit/s; edge1 cuts every connection after "
      f"16 KB, edge3 stopped once half the install's bytes were served")
print(f"  installs ended right / started: install {i_right} / {players}, patch {p_right} / {players}")
goal(int(i_right) == players and int(p_right) == players, "every install ends right")

# Bytes: the origin's log per edge, what each edge sent (varnishncsa) and passed to the players (its uplink).
origin = collections.Counter()
per_entry = collections.Counter()
for line in open(os.path.join(run, "origin", "access.log")):
    edge, _, sent, status, uri = line.split(maxsplit=4)
    if status in ("200", "206"):
        origin[edge] += int(sent)
        per_entry[(edge, uri.strip())] += int(sent)
edge_sent = {}
for edge in ("edge1", "edge2", "edge3"):
    path = os.path.join(run, edge, "ncsa.log")
    edge_sent[edge] = sum(int(l.split()[0]) for l in open(path) if l.split()[0].isdigit()) if os.path.exists(path) else 0
service = line_served("service")
install_bytes = int(i_after) - int(i_before)  # what every line passed to the players, the service's among them
patch_bytes = int(p_after) - int(p_before)
content = install_bytes + patch_bytes
print(f"  bytes served: origin {sum(origin.values())} ({', '.join(f'to {e} {origin[e]}' for e in sorted(origin))}); "
      + "; ".join(f"{e} sent {edge_sent[e]}, its uplink passed {line_served(e)}" for e in ("edge1", "edge2", "edge3"))
      + f"; service {service} (install {i_service}, patch {p_service})")
worst = max(((sent / os.path.getsize(os.path.join(data, "content", uri.lstrip("/"))), edge, uri)
             for (edge, uri), sent in per_entry.items()
             if os.path.isfile(os.path.join(data, "content", uri.lstrip("/")))), default=(0.0, "-", "-"))
print(f"  the origin served an entry to one edge at most {worst[0]:.2f} x its size ({worst[1]} {worst[2]})")
goal(worst[0] <= 1.0, "the origin serves each content byte at most once per edge",
     "" if origin else "the edges pulled nothing from it")
print(f"  content the players took: {content} bytes through every line (the archive: {players} x {archive_size})")
share = 100.0 * service / content if content else float("inf")
print(f"  the service's share: {share:.2f} % ({service} of {content} bytes)")
goal(share < 1.0, "the service < 1 % of the content bytes")

# Time against what the working edges' uplinks allow: edge2 and edge3 until edge3 stops, edge2 alone after.
install_s = (int(i_end) - int(i_start)) / 1000
patch_s = (int(p_end) - int(p_start)) / 1000
install_allowed = served_at_stop / (2 * rate) + max(0, install_bytes - served_at_stop) / rate
patch_allowed = patch_bytes / rate
print(f"  time: install {install_s:.1f} s (the uplinks allow {install_allowed:.1f} s for its {install_bytes} bytes), "
      f"patch {patch_s:.1f} s (allow {patch_allowed:.1f} s for {patch_bytes} bytes)")
# The checks before the downloads hash the game folder and fetch no content: their share of each phase.
def checks(call, since):
    spans = []
    for home in glob.glob(os.path.join(run, "players", "*")):
        try:
            spans.append((int(open(os.path.join(home, call + ".start")).read()) - int(since)) / 1000)
        except (OSError, ValueError):
            pass
    return f"{statistics.median(spans):.1f} s" if spans else "-"
print(f"  of which the players' checks (hashing their folders, no content) took: install {checks('install', i_start)}, "
      f"patch {checks('patch', p_start)} (median)")
whole = (install_s + patch_s) / (install_allowed + patch_allowed) if install_allowed + patch_allowed else float("inf")
print(f"  the players' time / what the uplinks allow: {whole:.2f}")
goal(whole <= 1.25, "the players' time <= 1.25 x what the edges' uplinks allow",
     f"the service, behind no uplink, served {share:.0f} % of the bytes" if share >= 1.0 else "")

# Drops: the first line of a player's log naming the host as dropped ("<host>: <why> после N байт"), against
# the start of the call it came in (edge1 cuts from the start), or edge3's stop when that came later; then the
# call's next progress.
def stamped(path):
    try:
        return [(int(l.split(" ", 1)[0]), l.split(" ", 1)[1]) for l in open(path + ".stamped", errors="replace")]
    except OSError:
        return []

def drop_of(log, port, since):
    for at, text in log:
        if at >= since and f"127.0.0.1:{port}" in text and "после" in text and "байт" in text:
            return at
    return None

def next_byte(events, at):
    loaded_before = 0
    for when, text in events:
        try:
            loaded = json.loads(text).get("loaded")
        except (ValueError, AttributeError):
            continue
        if loaded is None:
            continue
        if when <= at:
            loaded_before = loaded
        elif loaded > loaded_before:
            return when
    return None

def started(home, call):
    try:
        return int(open(os.path.join(home, call + ".start")).read())
    except (OSError, ValueError):
        return None

for name, port in (("edge1", cut_port), ("edge3", stop_port)):
    drops, nexts, calls = [], [], collections.Counter()
    for home in glob.glob(os.path.join(run, "players", "*")):
        since = int(stopped_at) if name == "edge3" and stopped_at else started(home, "install")
        if since is None:
            continue
        at = drop_of(stamped(os.path.join(home, "appdata", "Varnok", "launcher.log")), port, since)
        if at is None:
            continue
        call = "patch" if started(home, "patch") is not None and at >= started(home, "patch") else "install"
        calls[call] += 1
        # Timed from the start of the call it came in, or from the stop when that came later.
        drops.append((at - max(since if name == "edge3" else 0, started(home, call))) / 1000)
        after = next_byte(stamped(os.path.join(home, call + ".events")), at)
        if after is not None:
            nexts.append((after - at) / 1000)
    what = "the start of the call" if name == "edge1" else "its stop (or the start of a later call)"
    if name == "edge3" and not stopped_at:
        print("  edge3: never stopped (the install ended before half its bytes were counted)")
        continue
    if not drops:
        print(f"  {name}: no player's log names it dropped")
        if name == "edge1":
            goal(False, "a throttled host dropped within 5 s (no drop seen)")
        continue
    print(f"  {name}: dropped by {len(drops)} players ({', '.join(f'{n} in the {c}' for c, n in sorted(calls.items()))}), "
          f"{statistics.median(drops):.2f} s after {what} (median; at most {max(drops):.2f} s); the call's next byte "
          + (f"{statistics.median(nexts):.2f} s after the drop (median; at most {max(nexts):.2f} s)" if nexts else "not seen"))
    if name == "edge1":
        goal(max(drops) <= 5.0 and len(drops) == players, f"a throttled host dropped within 5 s (at most {max(drops):.2f} s)")
PY
