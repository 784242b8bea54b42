#!/usr/bin/env bash
# Smoke run of Tivax.app on a Mac with a temporary HOME:
#   macos_smoke.sh <Tivax.app> <prod|dev> <output folder>
# Checks the two guard lines, the folders under ~/Library/Application Support,
# takes a screenshot, lets the page call the bridge and post the answers, ends
# the program with SIGTERM (then SIGINT on a second start) and expects status 0
# with the value stored just before still there.
set -euo pipefail

app="$1" mode="$2" out="$3"
here="$(cd "$(dirname "$0")" && pwd)"
exe="$app/Contents/MacOS/tivax"
home="$(mktemp -d)"
mkdir -p "$out"
run_env=(HOME="$home")
[ "$mode" = dev ] && run_env+=(APP_MODE=dev)

server_pid="" app_pid=""
cleanup() {
  [ -z "$app_pid" ] || kill -KILL "$app_pid" 2>/dev/null || true
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
}
trap cleanup EXIT

python3 "$here/page_server.py" --port 5173 --page "$here/page" --results "$out" &
server_pid=$!
for _ in $(seq 50); do curl --noproxy '*' -sf http://localhost:5173/index.html >/dev/null && break; sleep 0.2; done

wait_for() {  # file, seconds
  for _ in $(seq $(($2 * 10))); do [ -s "$1" ] && return 0; sleep 0.1; done
  echo "No $1 after $2 s"; cat "$out"/stderr-*.txt || true; return 1
}

end_with() {  # signal, run
  kill "-$1" "$app_pid"
  ( sleep 30; kill -KILL "$app_pid" 2>/dev/null ) & local watchdog=$!
  local status=0
  wait "$app_pid" || status=$?
  kill "$watchdog" 2>/dev/null || true
  app_pid=""
  echo "run $2 ended by SIG$1 with status $status"
  [ "$status" -eq 0 ]
}

env "${run_env[@]}" "$exe" >"$out/stdout-1.txt" 2>"$out/stderr-1.txt" &
app_pid=$!
wait_for "$out/results-1.json" 60
grep -qx "No tivax process was running" "$out/stdout-1.txt"
for folder in Tivax WBV_Tivax; do
  test -d "$home/Library/Application Support/$folder"
  ls -ld "$home/Library/Application Support/$folder"
done

# A second copy refuses at once, status 0, without a window.
env "${run_env[@]}" "$exe" >"$out/stdout-second.txt" 2>"$out/stderr-second.txt"
grep -qx "Yes a tivax process was running" "$out/stdout-second.txt"

# Evidence, not a check: a runner's session may lack screen-recording
# permission (a picture of the bare desktop, or none), and nothing may wait on
# a permission prompt.
screencapture -x "$out/window-$mode.png" & shot_pid=$!
( sleep 20; kill "$shot_pid" 2>/dev/null ) & shot_watchdog=$!
wait "$shot_pid" || echo "::warning::screencapture failed or took longer than 20 s"
kill "$shot_watchdog" 2>/dev/null || true
end_with TERM 1

env "${run_env[@]}" "$exe" >"$out/stdout-2.txt" 2>"$out/stderr-2.txt" &
app_pid=$!
wait_for "$out/results-2.json" 60
end_with INT 2

python3 "$here/check_results.py" "$out" "$home" "$mode"
