#!/usr/bin/env bash
# Benchmarks the single-instance count: once over the machine's processes as
# they are, then again with EXTRA more sleeping processes that this script
# starts and always ends.
#
#   bench/guard_processes.sh [benchmark options...]
#
# TIVAX_BUILD_DIR  build folder of the preview preset (default build/preview);
#                  bench_guard is built there first.
# EXTRA            how many sleeping processes to add (default 300).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${TIVAX_BUILD_DIR:-$root/build/preview}
extra=${EXTRA:-300}

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake --preset preview -S "$root" -B "$build" >/dev/null
fi
cmake --build "$build" -j2 --target bench_guard >/dev/null
bench=$build/bench/guard/bench_guard

sleepers=()
end_sleepers() {
  for pid in "${sleepers[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${sleepers[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap end_sleepers EXIT
trap 'exit 130' INT TERM

echo "== count_process_running, the machine's processes"
"$bench" "$@"

for _ in $(seq "$extra"); do
  sleep 600 </dev/null >/dev/null 2>&1 &
  sleepers+=("$!")
done
echo
echo "== count_process_running, with $extra extra sleeping processes"
"$bench" "$@"
