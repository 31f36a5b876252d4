#!/usr/bin/env bash
# A Mosquitto with TLS for the Windows tests of the MQTT client, made fresh
# in a folder of the build tree:
#   tls_broker.sh start DIR   CAs and certificates made by openssl, a
#                             password file, two TLS listeners on free
#                             loopback ports; DIR/ports holds
#                             "GOOD_PORT WRONG_NAME_PORT"
#   tls_broker.sh stop DIR
# The good listener's certificate is for localhost, the other's for
# elsewhere.invalid; DIR/ca.pem issued both, DIR/other-ca.pem neither.
set -euo pipefail

command="$1"
dir="$(realpath -m "$2")"

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

make_ca() {
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$2" -keyout "$dir/$1.key" -out "$dir/$1.pem" 2>/dev/null
}

make_server_cert() {
    local name="$1" dns="$2"
    openssl req -newkey rsa:2048 -nodes -subj "/CN=$dns" -keyout "$dir/$name.key" -out "$dir/$name.csr" 2>/dev/null
    printf 'subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$dns" >"$dir/$name.ext"
    openssl x509 -req -in "$dir/$name.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial -days 2 \
        -extfile "$dir/$name.ext" -out "$dir/$name.pem" 2>/dev/null
}

start() {
    stop
    rm -rf "$dir"
    mkdir -p "$dir"
    make_ca ca "kvos test CA"
    make_ca other-ca "some other CA"
    make_server_cert server localhost
    make_server_cert wrong-name elsewhere.invalid
    : >"$dir/passwords"
    mosquitto_passwd -b "$dir/passwords" alice alice-secret
    local good wrong
    good="$(free_port)"
    wrong="$(free_port)"
    cat >"$dir/mosquitto.conf" <<CONF
per_listener_settings false
allow_anonymous false
password_file $dir/passwords
listener $good 127.0.0.1
cafile $dir/ca.pem
certfile $dir/server.pem
keyfile $dir/server.key
listener $wrong 127.0.0.1
cafile $dir/ca.pem
certfile $dir/wrong-name.pem
keyfile $dir/wrong-name.key
log_dest file $dir/log
pid_file $dir/pid
user $(id -un)
CONF
    mosquitto -d -c "$dir/mosquitto.conf" 2>>"$dir/log"
    for _ in $(seq 100); do
        if python3 -c "import socket; socket.create_connection(('127.0.0.1', $good), 1); socket.create_connection(('127.0.0.1', $wrong), 1)" 2>/dev/null; then
            echo "$good $wrong" >"$dir/ports"
            return 0
        fi
        sleep 0.1
    done
    echo "tls_broker: mosquitto did not start" >&2
    cat "$dir/log" >&2
    return 1
}

stop() {
    [ -f "$dir/pid" ] || return 0
    kill "$(cat "$dir/pid")" 2>/dev/null || true
    rm -f "$dir/pid"
}

case "$command" in
    start) start ;;
    stop) stop ;;
    *) echo "usage: tls_broker.sh start|stop DIR" >&2; exit 2 ;;
esac
