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
