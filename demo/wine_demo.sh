#!/usr/bin/env bash
# Two programs under Wine, each hosting kvos.ocx in its own titled window:
# "Alpha" (64-bit) and "Beta" (32-bit). Each line they print is one call with
# its result or one event. The script below plays their hosts' parts.
#   wine_demo.sh X64_BUILD_DIR X86_BUILD_DIR
set -euo pipefail

x64="$(realpath "$1")"
x86="$(realpath "$2")"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
wine_run="$here/../tests/windows/wine-run"
prefix="$x64/demo-wineprefix"
work="$(mktemp -d)"

windows_path() { local path; path="$(realpath "$1")"; echo "Z:${path//\//\\}"; }

"$here/../tests/windows/wine-prefix" ensure "$prefix" >/dev/null 2>&1
for build in "$x64" "$x86"; do
    "$wine_run" "$prefix" regsvr32 /s "$(windows_path "$build/src/component/kvos.ocx")"
done

pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
    "$here/../tests/windows/wine-prefix" stop "$prefix" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# Starts one host reading its script from a FIFO held open on descriptor $3.
start() {
    local title="$1" build="$2" fd="$3" label
    shift 3
    label="$(printf '%-6s' "$title")"
    mkfifo "$work/$title.in"
    eval "exec $fd<>\"$work/$title.in\""
    (cd "$work" && exec "$wine_run" "$prefix" "$(windows_path "$build/src/demo_host/kvos-demo.exe")" "$title" "$@") \
        <"$work/$title.in" > >(sed -u "s/^/$label /") 2>&1 &
    pids+=($!)
}

tell() { echo "$2" >&"$1"; }
heading() { sleep "${2:-0.5}"; printf '\n-- %s\n' "$1"; }

echo "Alpha: 64-bit host; Beta: 32-bit host that accepts every connection request."
start Alpha "$x64" 7 --trace
start Beta "$x86" 8 --accept-all
sleep 3

heading "unit data"
tell 7 'send Beta "Hello, Beta!"'
tell 7 'send Gamma "anyone there?"'

heading "a connection opened, used both ways and closed"
tell 7 'open 1 Beta "may I?"'
sleep 0.5
tell 7 'data 1 "ping | with a bar"'
tell 8 'data 99 "pong"'
sleep 0.5
tell 7 'close 1 "done"'

heading "a connection lost to heartbeat supervision" 1
tell 7 'open 2 Beta'
sleep 3
echo "       (three quiet seconds: heartbeats both ways, no event)"
echo "       (Beta's process is killed)"
{ kill -9 "${pids[1]}" && wait "${pids[1]}"; } 2>/dev/null || true
sleep 9

heading "quit" 0
tell 7 'quit'
tell 7 'exit'
wait "${pids[0]}" || true

for log in "$work"/Msg*.log; do
    [ -e "$log" ] || continue
    printf '\n-- Alpha'"'"'s trace log %s (first lines)\n' "$(basename "$log")"
    head -n 8 "$log" | tr -d '\r'
    echo
done
