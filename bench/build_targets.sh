# Sourced by the benchmarks: build_targets TARGET ... builds the programs a benchmark runs into $build (the
# caller sets it). A folder that is not a build folder yet (a fresh clone) is configured first, as
# scripts/build configures it.
build_targets() {
  if [ ! -f "$build/CMakeCache.txt" ]; then
    echo "configuring $build (first run)" >&2
    cmake -S "$(dirname "${BASH_SOURCE[0]}")/.." -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  cmake --build "$build" --target "$@" >/dev/null
}
