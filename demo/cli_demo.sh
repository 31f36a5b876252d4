#!/usr/bin/env bash
# Two kvos.exe peers under Wine: "Beta", a 32-bit listener that echoes what
# arrives, and "Alpha", 64-bit, sending unit data and opening connections;
# then two desktops joined by their bridges (bridge_demo.sh).
# Every line is prefixed with the program that printed it.
#   cli_demo.sh X64_BUILD_DIR X86_BUILD_DIR
set -euo pipefail

x64_given="$1" x86_given="$2"
x64="$(realpath "$1")"
x86="$(realpath "$2")"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
wine_run="$here/../tests/windows/wine-run"
prefix="$x64/demo-wineprefix"
work="$(mktemp -d)"

windows_path() { local path; path="$(realpath "$1")"; echo "Z:${path//\//\\}"; }
# Always run in a subshell (a pipeline or the background), which it replaces:
# a background kvos is then the Wine process itself, for kill.
kvos() { cd "$work" && exec "$wine_run" "$prefix" "$(windows_path "$1/src/cli/kvos.exe")" "${@:2}"; }
labelled() { sed -u "s/^/$(printf '%-6s' "$1") /"; }
step() { printf '\n$ %s\n' "$1"; }

[ -e "$prefix/.kvos-ready" ] || echo "Preparing a Wine prefix for the demo (once, about half a minute)"
"$here/../tests/windows/wine-prefix" ensure "$prefix" >/dev/null 2>&1
for build in "$x64" "$x86"; do
    "$wine_run" "$prefix" regsvr32 /s "$(windows_path "$build/src/component/kvos.ocx")"
done

beta=""
cleanup() {
    [ -n "$beta" ] && { kill -9 "$beta" && wait "$beta"; } 2>/dev/null
    "$here/../tests/windows/wine-prefix" stop "$prefix" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

echo "Beta: kvos.exe (32-bit) listening and echoing; Alpha: kvos.exe (64-bit)."
mkfifo "$work/beta.in" "$work/alpha.in"
exec 7<>"$work/beta.in" 8<>"$work/alpha.in"
step "kvos listen Beta --echo"
kvos "$x86" listen Beta --echo <"$work/beta.in" > >(labelled Beta) 2>&1 &
beta=$!
sleep 3

step 'kvos send Beta "Hello, Beta!"'
kvos "$x64" send Beta "Hello, Beta!" 2>&1 | labelled Alpha
echo "Alpha  (exit status ${PIPESTATUS[0]})"
sleep 0.5

step 'kvos send Gamma "anyone there?"'
status=0
kvos "$x64" send Gamma "anyone there?" 2>&1 | labelled Alpha || status=$?
echo "Alpha  (exit status $status)"

step 'kvos connect Alpha Beta   (two lines on its standard input, then its end)'
{ sleep 1; echo 'ping | with a bar'; sleep 0.5; echo 'second line'; sleep 0.5; } | kvos "$x64" connect Alpha Beta 2>&1 | labelled Alpha
echo "Alpha  (exit status ${PIPESTATUS[1]})"
sleep 0.5
cat <<'EOF'
       (Beta's "ConnectionRequest 99" and Alpha's "Connected 1" are one
        connection seen from its two ends: Alpha opened it as its id 1, Beta
        gave the request its id 99. In "connectionClosed ID REASON", reason 1
        is reasonLocalClose, on the side that closed once the other
        confirmed; reason 2, reasonRemoteClose, on the side asked to close.)
EOF

step "kvos connect Alpha Beta --trace   (and then Beta's process is killed)"
kvos "$x64" connect Alpha Beta --trace <"$work/alpha.in" > >(labelled Alpha) 2>&1 &
alpha=$!
sleep 3
echo "       (three quiet seconds: heartbeats both ways, no event; now kill -9 Beta)"
{ kill -9 "$beta" && wait "$beta"; } 2>/dev/null || true
beta=""
status=0
wait "$alpha" || status=$?
sleep 0.2
echo "Alpha  (exit status $status)"
cat <<'EOF'
       (Reason 3 is reasonHeartBeatLost: Beta's window had gone, so Alpha's
        next heartbeat found no one, and Alpha gave the connection up.)
EOF

for log in "$work"/Msg*.log; do
    [ -e "$log" ] || continue
    printf '\n-- Alpha'"'"'s trace log %s (first lines)\n' "$(basename "$log")"
    head -n 6 "$log" | tr -d '\r'
done

"$here/bridge_demo.sh" "$x64" "$x86"

cat <<EOF

-- Try it yourself
kvos.exe is $x64_given/src/cli/kvos.exe (64-bit) and
$x86_given/src/cli/kvos.exe (32-bit). They use the control this demo
registered in its Wine prefix; in two shells:
  export WINEPREFIX="$prefix" WINEDEBUG=-all
  wine $x64_given/src/cli/kvos.exe listen Beta
  wine $x64_given/src/cli/kvos.exe send Beta hi      (in the second shell)
Or lay out the release with ./run dist and follow "A first message" at the
top of docs/guide.md: its kvos.exe needs nothing registered. Chapter 9 of
the guide sets up a bridge between two desktops.
EOF
