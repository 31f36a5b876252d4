#!/usr/bin/env bash
# A Mosquitto with TLS for the Windows tests of the MQTT client, made fresh
# in a folder of the build tree:
#   tls_broker.sh start DIR   CAs and certificates made by openssl, a
#                             password file, one TLS listener on a free
#                             loopback port per certificate; DIR/ports
#                             holds a line "NAME PORT" for each
#   tls_broker.sh stop DIR
# DIR/ca.pem issued every certificate but self-signed's, DIR/other-ca.pem
# none. Each listener presents a certificate that is sound but for one
# thing, or nothing at all (server, ip):
#   server          for localhost
#   wrong-name      for elsewhere.invalid
#   expired         for localhost, valid only in 2020
#   not-yet-valid   for localhost, valid only from 2099
#   under-non-ca    for localhost, issued by a client's certificate
#                   (CA:FALSE) that the CA issued; the broker sends both
#   client-only     for localhost, usage client authentication only
#   self-signed     for localhost, its own issuer
#   ip              for the IP address 127.0.0.1
#   other-ip        for the IP address 127.0.0.2
#   dns-ip          "127.0.0.1" as a DNS name, no IP address entry
set -euo pipefail

command="$1"
dir="$(realpath -m "$2")"

listeners=(server wrong-name expired not-yet-valid under-non-ca client-only self-signed ip other-ip dns-ip)

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

make_ca() {
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$2" -keyout "$dir/$1.key" -out "$dir/$1.pem" 2>/dev/null
}

# openssl ca, for the validity dates that openssl x509 cannot set.
ca_config() {
    mkdir -p "$dir/ca-db"
    : >"$dir/ca-db/index.txt"
    echo 1000 >"$dir/ca-db/serial"
    cat >"$dir/ca.cnf" <<CNF
[ca]
default_ca = test_ca
[test_ca]
dir = $dir/ca-db
database = \$dir/index.txt
serial = \$dir/serial
new_certs_dir = \$dir
certificate = $dir/ca.pem
private_key = $dir/ca.key
default_md = sha256
policy = anything
unique_subject = no
copy_extensions = none
[anything]
commonName = supplied
CNF
}

# NAME CN EXTENSIONS [ISSUER] [openssl ca's -startdate/-enddate]
make_cert() {
    local name="$1" cn="$2" extensions="$3" issuer="${4:-ca}"
    shift $(($# < 4 ? $# : 4))
    openssl req -newkey rsa:2048 -nodes -subj "/CN=$cn" -keyout "$dir/$name.key" -out "$dir/$name.csr" 2>/dev/null
    printf '%b\n' "$extensions" >"$dir/$name.ext"
    if [ $# -gt 0 ]; then
        openssl ca -batch -config "$dir/ca.cnf" -in "$dir/$name.csr" -extfile "$dir/$name.ext" -notext "$@" \
            -out "$dir/$name.pem" 2>/dev/null
    else
        openssl x509 -req -in "$dir/$name.csr" -CA "$dir/$issuer.pem" -CAkey "$dir/$issuer.key" -CAcreateserial -days 2 \
            -extfile "$dir/$name.ext" -out "$dir/$name.pem" 2>/dev/null
    fi
}

server_for() { printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth' "$1"; }

make_certificates() {
    make_ca ca "kvos test CA"
    make_ca other-ca "some other CA"
    ca_config
    make_cert server localhost "$(server_for DNS:localhost)"
    make_cert wrong-name elsewhere.invalid "$(server_for DNS:elsewhere.invalid)"
    make_cert expired localhost "$(server_for DNS:localhost)" ca -startdate 20200101000000Z -enddate 20200201000000Z
    make_cert not-yet-valid localhost "$(server_for DNS:localhost)" ca -startdate 20990101000000Z -enddate 20990201000000Z
    make_cert desk "a desk of the CA" 'basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth'
    make_cert under-non-ca localhost "$(server_for DNS:localhost)" desk
    cat "$dir/desk.pem" >>"$dir/under-non-ca.pem"
    make_cert client-only localhost 'subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth'
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost" \
        -addext "extendedKeyUsage=serverAuth" -keyout "$dir/self-signed.key" -out "$dir/self-signed.pem" 2>/dev/null
    make_cert ip "kvos test broker" "$(server_for IP:127.0.0.1)"
    make_cert other-ip "kvos test broker" "$(server_for IP:127.0.0.2)"
    make_cert dns-ip 127.0.0.1 "$(server_for DNS:127.0.0.1)"
}

start() {
    stop
    rm -rf "$dir"
    mkdir -p "$dir"
    make_certificates
    : >"$dir/passwords"
    mosquitto_passwd -b "$dir/passwords" alice alice-secret
    {
        echo "per_listener_settings false"
        echo "allow_anonymous false"
        echo "password_file $dir/passwords"
    } >"$dir/mosquitto.conf"
    : >"$dir/ports.new"
    local name port
    for name in "${listeners[@]}"; do
        port="$(free_port)"
        echo "$name $port" >>"$dir/ports.new"
        printf 'listener %s 127.0.0.1\ncafile %s\ncertfile %s\nkeyfile %s\n' \
            "$port" "$dir/ca.pem" "$dir/$name.pem" "$dir/$name.key" >>"$dir/mosquitto.conf"
    done
    printf 'log_dest file %s\npid_file %s\nuser %s\n' "$dir/log" "$dir/pid" "$(id -un)" >>"$dir/mosquitto.conf"
    mosquitto -d -c "$dir/mosquitto.conf" 2>>"$dir/log"
    local ports
    ports="$(cut -d' ' -f2 "$dir/ports.new" | tr '\n' ' ')"
    for _ in $(seq 100); do
        if python3 -c "import socket, sys; [socket.create_connection(('127.0.0.1', int(p)), 1) for p in sys.argv[1:]]" $ports 2>/dev/null; then
            mv "$dir/ports.new" "$dir/ports"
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
