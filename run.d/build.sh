# Configuring and building one preset, after installing what its job needs.

windows_presets=(mingw-x64 mingw-x86)

# build JOB PRESET...
build() {
    local job="$1" preset
    shift
    install_for "$job"
    for preset in "$@"; do
        cmake --preset "$preset" >/dev/null
        cmake --build --preset "$preset"
    done
}

build_native() { build native native; }
build_windows() { build windows "${windows_presets[@]}"; }
build_sanitized() { build sanitizers native-asan; }
build_fuzz() { build fuzzing fuzz; }

# build_windows_programs: only what a demo runs, the control and kvos.exe of
# both presets, with a line of progress instead of the build's own output
# (which still shows what is not progress: warnings, errors).
build_windows_programs() {
    local preset
    install_for windows
    for preset in "${windows_presets[@]}"; do
        cmake --preset "$preset" >/dev/null
        cmake --build --preset "$preset" --target kvos_ocx kvos_cli | build_progress "$preset"
    done
}

# build_progress LABEL: reads the build's output; on a terminal shows its
# steps counting on one line.
build_progress() {
    local label="$1" line shown=""
    while IFS= read -r line; do
        if [[ $line =~ ^\[([0-9]+)/([0-9]+)\] ]]; then
            if [ -t 1 ]; then
                printf '\r  %s: step %s of %s' "$label" "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}"
                shown=1
            fi
        elif [ "$line" != "ninja: no work to do." ]; then
            [ -n "$shown" ] && { printf '\n'; shown=""; }
            printf '%s\n' "$line"
        fi
    done
    [ -n "$shown" ] && printf '\r\033[K' || true
    echo "  $label: built"
}
