#!/usr/bin/env bash
# The two desktops of the bridge tests: two Wine prefixes, each with its own
# window server and the control registered.
#   desks.sh ensure FOLDER OCX   make FOLDER/a and FOLDER/b ready
#   desks.sh stop FOLDER         stop their servers, each by its prefix
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
windows="$here/.."
action="$1"
folder="$(realpath -m "$2")"

case "$action" in
    ensure)
        ocx="$(realpath "$3")"
        for desk in a b; do
            "$windows/wine-prefix" ensure "$folder/$desk"
            "$windows/wine-run" "$folder/$desk" regsvr32 /s "Z:${ocx//\//\\}"
        done
        ;;
    stop)
        for desk in a b; do "$windows/wine-prefix" stop "$folder/$desk"; done
        ;;
    *)
        echo "usage: desks.sh ensure FOLDER OCX | stop FOLDER" >&2
        exit 2
        ;;
esac
