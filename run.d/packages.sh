# What each job needs on a fresh Debian machine, and the one function that
# installs what is missing.

# Packages per job; a name ending in ":i386" comes from the i386
# architecture, which is added first when the machine lacks it.
declare -A job_packages=(
    # The MQTT client's tests run a broker, its command-line clients and paho.
    [native]="cmake ninja-build g++ libgtest-dev libbenchmark-dev python3 mosquitto mosquitto-clients python3-paho-mqtt"
    # mingw-w64 cross compilers, widl, Wine to run the tests (wine32 for the
    # 32-bit programs) and GoogleTest's sources to build with the cross
    # compilers; the MQTT client's TLS tests run a broker with certificates
    # made by openssl. The two-desk tests log a third desk in with paho,
    # run each desk's programs in a locale that localedef makes from the
    # locales package's sources, and run a three-node cluster of
    # nats-server through its MQTT listener and a RabbitMQ node with its
    # MQTT plugin. wixl builds the installer packages, msitools' msibuild
    # and msiinfo finish and read them.
    [windows]="cmake ninja-build python3 g++-mingw-w64-i686 g++-mingw-w64-x86-64 mingw-w64-tools libwine-dev wine wine64 googletest wine32:i386 mosquitto openssl python3-paho-mqtt locales nats-server rabbitmq-server wixl msitools"
    # clang with its sanitizer runtimes and libFuzzer.
    [sanitizers]="cmake ninja-build clang libclang-rt-dev libgtest-dev python3 mosquitto mosquitto-clients python3-paho-mqtt"
    [fuzzing]="cmake ninja-build clang libclang-rt-dev python3"
    # The demo's two desktops talk through a broker it starts.
    [demo]="mosquitto python3"
)

install_for() {
    local job="$1" missing=() package
    for package in ${job_packages[$job]}; do
        installed "$package" || missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return
    if [[ " ${missing[*]}" == *:i386* ]]; then add_i386_architecture; fi
    echo "run: installing for $job: ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
}

installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

add_i386_architecture() {
    dpkg --print-foreign-architectures | grep -qx i386 && return
    echo "run: adding the i386 architecture"
    as_root dpkg --add-architecture i386
}

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; elif command -v sudo >/dev/null; then sudo "$@"; else
        echo "run: need root or sudo to install: $*" >&2
        exit 1
    fi
}
