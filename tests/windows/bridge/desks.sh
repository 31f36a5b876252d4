#!/usr/bin/env bash
# The desktops of the bridge tests: Wine prefixes, each with its own window
# server and the control registered. a and b are the two desks; c stands for
# another machine of one of them.
#   desks.sh ensure FOLDER OCX [KEEPER]  make FOLDER/a, FOLDER/b and FOLDER/c
#                                        ready, each with the desktop keeper
#                                        KEEPER
#   desks.sh stop FOLDER                 stop their servers, each by its prefix
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
windows="$here/.."
action="$1"
folder="$(realpath -m "$2")"

case "$action" in
    ensure)
        ocx="$(realpath "$3")"
        keeper="${4:-}"
        for desk in a b c; do
            "$windows/wine-prefix" ensure "$folder/$desk" ${keeper:+"$keeper"}
            "$windows/wine-run" "$folder/$desk" regsvr32 /s "Z:${ocx//\//\\}"
        done
        ;;
    stop)
        for desk in a b c; do "$windows/wine-prefix" stop "$folder/$desk"; done
        ;;
    *)
        echo "usage: desks.sh ensure FOLDER OCX [KEEPER] | stop FOLDER" >&2
        exit 2
        ;;
esac
