#!/usr/bin/env bash
# Every benchmark in one run, one after another (each says what it compares):
#   the client check and the per-file download (against the local service and nginx), the archive install
#   against curl + sha256sum + unzip with peak memory, the cap on the download speed beside curl's
#   --limit-rate, the window's idle memory against the bare engine, the small files over HTTP/2 against curl
#   over HTTP/1.1 at a 100 ms round trip, and patch day (many launchers at once from three caching edges, two
#   of them failing).
# bench/all.sh [BUILD_DIR]   (or: cmake --build build --target bench_all). Sizes: see each script.
set -euo pipefail
cd "$(dirname "$0")/.."
build="$(realpath "${1:-build}")"
echo "== load while measuring: $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) on $(nproc) cores"
echo "== client update"
bench/client_update.sh "$build"
echo "== archive install"
bench/archive_install.sh "$build"
echo "== speed limit"
bench/speed_limit.sh "$build"
echo "== window memory"
bench/window_memory.sh "$build"
echo "== small files over HTTP/2"
bench/small_files_h2.sh "$build"
echo "== patch day"
bench/patch_day.sh "$build"
echo "== load after: $(cut -d' ' -f1-3 /proc/loadavg)"
