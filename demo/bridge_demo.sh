#!/usr/bin/env bash
# Two desktops talking through a broker by their bridges: two Wine prefixes
# (each its own window server, so WM_COPYDATA cannot cross between them),
# desk A with 64-bit kvos.exe programs and desk B with 32-bit ones, and a
# Mosquitto this script starts on a free loopback port. Unit data both ways,
# a connection across, then desk B's bridge killed under an open connection
# and what desk A sees, then the bridge back.
# Every line is prefixed with the program that printed it.
#   bridge_demo.sh X64_BUILD_DIR X86_BUILD_DIR
set -euo pipefail

x64="$(realpath "$1")"
x86="$(realpath "$2")"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
windows="$here/../tests/windows"
# Desk A is the Wine prefix of the demo's first part; desk B one of its own.
# Each is about a gigabyte, so the two parts share one.
declare -A desk_prefix=([a]="$x64/demo-wineprefix" [b]="$x64/demo-desk-b")
work="$(mktemp -d)"

windows_path() { local path; path="$(realpath "$1")"; echo "Z:${path//\//\\}"; }
kvos_exe() { windows_path "$1/src/cli/kvos.exe"; }
# kvos BUILD DESK ARGUMENTS...: kvos.exe of BUILD on desk a or b.
kvos() { (cd "$work" && exec "$windows/wine-run" "${desk_prefix[$2]}" "$(kvos_exe "$1")" "${@:3}"); }
labelled() { sed -u "s/^/$(printf '%-9s' "$1") /"; }
step() { printf '\n$ %s\n' "$1"; }
# send_from EXE DESK LABEL TITLE TEXT: kvos send, its output and exit status
# under LABEL.
send_from() {
    local status=0
    kvos "$1" "$2" send "$4" "$5" 2>&1 | labelled "$3" || status=$?
    printf '%-9s (exit status %s)\n' "$3" "$status"
}
note() { printf '          (%s)\n' "$1"; }

# Programs in the background, each in a session of its own: killing its
# group kills what Wine started for it too (a 64-bit program runs in a
# second process). The broker is one process.
groups=()
broker=""
cleanup() {
    local group desk
    # All at once: a bridge left running a moment longer would report the
    # other gone.
    for group in "${groups[@]}"; do kill -9 -- "-$group" 2>/dev/null || true; done
    for group in "${groups[@]}"; do wait "$group" 2>/dev/null || true; done
    [ -n "$broker" ] && { kill "$broker" && wait "$broker"; } 2>/dev/null
    for desk in a b; do "$windows/wine-prefix" stop "${desk_prefix[$desk]}" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
stop_group() { { kill -9 -- "-$1" && wait "$1"; } 2>/dev/null || true; }

# in_background NAME LABEL INPUT BUILD DESK ARGUMENTS...: kvos.exe as kvos()
# runs it, reading INPUT, its output labelled and kept in $work/NAME.log for
# waiting on; its process (and group) in $NAME.
in_background() {
    local name="$1" label="$2" input="$3"
    shift 3
    : >"$work/$name.log"
    (cd "$work" && exec setsid "$windows/wine-run" "${desk_prefix[$2]}" "$(kvos_exe "$1")" "${@:3}") \
        <"$input" > >(tee -a "$work/$name.log" | labelled "$label") 2>&1 &
    groups+=($!)
    printf -v "$name" '%s' "$!"
}

# wait_for NAME TEXT [COUNT]: until $work/NAME.log holds COUNT (1) lines with
# TEXT, for at most 30 seconds.
wait_for() {
    local log="$work/$1.log" text="$2" count="${3:-1}" deadline=$((SECONDS + 30))
    until [ "$(tr -d '\r' <"$log" 2>/dev/null | grep -cF -- "$text")" -ge "$count" ]; do
        if [ $SECONDS -ge $deadline ]; then
            echo "demo: no \"$text\" from $1 within 30 s" >&2
            exit 1
        fi
        sleep 0.2
    done
}

free_loopback_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# A Mosquitto for this act alone, on a port no one else uses.
start_broker() {
    local mosquitto attempt deadline
    mosquitto="$(command -v mosquitto || echo /usr/sbin/mosquitto)"
    for attempt in 1 2 3 4 5; do
        port="$(free_loopback_port)"
        # As root the broker would take another user's rights, which cannot
        # read this folder.
        printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nuser %s\n' \
            "$port" "$(id -un)" >"$work/mosquitto.conf"
        "$mosquitto" -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
        broker=$!
        deadline=$((SECONDS + 10))
        while [ $SECONDS -lt $deadline ] && kill -0 "$broker" 2>/dev/null; do
            (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
            sleep 0.1
        done
        { kill "$broker" && wait "$broker"; } 2>/dev/null
        broker=""
    done
    echo "demo: mosquitto did not start:" >&2
    cat "$work/mosquitto.log" >&2
    exit 1
}

# write_config DESK EXPORT IMPORT FAR_DESK
write_config() {
    printf '[broker]\nurl = mqtt://127.0.0.1:%s\n\n[desk]\nid = %s\n\n[export]\n%s\n\n[import]\n%s = %s\n' \
        "$port" "$1" "$2" "$3" "$4" >"$work/$1.ini"
}

# The two desktops, each with both architectures' control registered.
prepare_desks() {
    local desk build
    [ -e "${desk_prefix[a]}/.kvos-ready" ] && [ -e "${desk_prefix[b]}/.kvos-ready" ] ||
        echo "Preparing a second Wine prefix for desk B (once, about half a minute)"
    for desk in a b; do
        "$windows/wine-prefix" ensure "${desk_prefix[$desk]}" >/dev/null 2>&1
        for build in "$x64" "$x86"; do
            "$windows/wine-run" "${desk_prefix[$desk]}" regsvr32 /s "$(windows_path "$build/src/component/kvos.ocx")"
        done
    done
}

start_bridge_b() {
    in_background bridge_b "B bridge" /dev/null "$x86" b bridge "$(windows_path "$work/deskB.ini")"
}

# A connection from desk A to Beta on desk B, opened, used both ways (Beta
# echoes) and closed.
connection_scene() {
    step 'desk A: kvos connect Gamma Beta   (two lines on its standard input, then its end)'
    local status=0
    { sleep 1; echo 'ping across the broker'; sleep 0.5; echo 'second line'; sleep 0.5; } |
        kvos "$x64" a connect Gamma Beta 2>&1 | labelled Gamma || status=$?
    echo "Gamma     (exit status $status)"
    note "Beta saw the request come from a window titled Gamma@deskA: desk B's bridge stands in for Gamma there. The echo came back through both bridges; the heartbeats stayed on each desktop."
}

echo
echo "== Two desktops, joined by their bridges through a broker"
echo "Desk A and desk B are two Wine prefixes: each has its own window server, so"
echo "WM_COPYDATA cannot cross between them and only the bridges can. Desk A runs"
echo "64-bit kvos.exe programs, desk B 32-bit ones."
prepare_desks
start_broker
echo "A Mosquitto runs on 127.0.0.1:$port."
write_config deskA Alpha Beta deskB
write_config deskB Beta Alpha deskA
printf '\n-- deskA.ini\n'; cat "$work/deskA.ini"
printf '\n-- deskB.ini\n'; cat "$work/deskB.ini"
mkfifo "$work/alpha.in" "$work/beta.in"
exec 7<>"$work/alpha.in" 8<>"$work/beta.in"

step "desk B: kvos bridge deskB.ini"
start_bridge_b
wait_for bridge_b "bridge deskB: online"
step "desk B: kvos listen Beta --echo"
in_background beta Beta "$work/beta.in" "$x86" b listen Beta --echo
wait_for beta "listening as"
step "desk A: kvos bridge deskA.ini"
in_background bridge_a "A bridge" /dev/null "$x64" a bridge "$(windows_path "$work/deskA.ini")"
wait_for bridge_a "desk deskB is online"
step "desk A: kvos listen Alpha"
in_background alpha Alpha "$work/alpha.in" "$x64" a listen Alpha
wait_for alpha "listening as"
note "each bridge opened a window for the title it imports: Beta on desk A, Alpha on desk B"

step 'desk A: kvos send Beta "Hello, Beta, from desk A"'
send_from "$x64" a Alpha Beta "Hello, Beta, from desk A"
wait_for beta "Hello, Beta, from desk A"

step 'desk B: kvos send Alpha "Hello back, from desk B"'
send_from "$x86" b Beta Alpha "Hello back, from desk B"
wait_for alpha "Hello back, from desk B"
note "each send was answered 0 once the near bridge had the text in its journal; the far bridge delivered it to the window it exports"

connection_scene

step 'desk A: kvos connect Gamma Beta   (left open)'
mkfifo "$work/gamma.in"
exec 9<>"$work/gamma.in"
in_background gamma Gamma "$work/gamma.in" "$x64" a connect Gamma Beta
wait_for gamma 'Connected 1'
wait_for beta 'ConnectionRequest' 2

step "kill -9 desk B's bridge"
stop_group "$bridge_b"
note "Wine holds a killed program's socket open for a few seconds; then the broker publishes the bridge's will, and desk A hears that desk B is offline"
wait_for bridge_a "desk deskB is offline"
wait_for gamma "connectionClosed 1 3"
status=0
wait "$gamma" || status=$?
echo "Gamma     (exit status $status)"
wait_for beta "(reasonHeartBeatLost)"
note "reason 3 on both desks: desk A's bridge ended the connection once desk B was offline, and Beta's end went with the stand-in that desk B's bridge had made for Gamma"

step 'desk A: kvos send Beta "anyone there?"'
send_from "$x64" a Alpha Beta "anyone there?"
note "101, as for a window that does not exist: desk B's bridge is offline, so the text is not kept for it"

step "desk B: kvos bridge deskB.ini   (again)"
start_bridge_b
wait_for bridge_a "desk deskB is online" 2

step 'desk A: kvos send Beta "back again"'
send_from "$x64" a Alpha Beta "back again"
wait_for beta "back again"
sleep 0.5

printf '\nStopping the bridges, the listeners and the broker.\n'
