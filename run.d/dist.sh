# ./run dist: the release as a user installs it, in dist/kvos-VERSION/ (a
# folder per architecture, the guide, the interface definition), its
# programs stripped; their debug information, for reading crash reports, in
# dist/kvos-VERSION-debug/, each file named in its program's debug link;
# and from that folder the Windows Installer packages an administrator
# deploys, dist/kvos-VERSION-x64.msi and dist/kvos-VERSION-x86.msi.

release_presets=(release-x64 release-x86)
release_arches=(x64 x86)
declare -A release_triples=([x64]=x86_64-w64-mingw32 [x86]=i686-w64-mingw32)

run_dist() {
    local version root debug preset arch
    install_for windows
    for preset in "${release_presets[@]}"; do
        cmake --preset "$preset" >/dev/null
        cmake --build --preset "$preset" | build_progress "$preset"
    done
    version="$(sed -n 's/^KVOS_RELEASE_VERSION:INTERNAL=//p' build/release-x64/CMakeCache.txt)"
    [ -n "$version" ] || { echo "run dist: build/release-x64 names no version" >&2; return 1; }
    root="dist/kvos-$version"
    debug="dist/kvos-$version-debug"
    rm -rf "$root" "$debug"
    for preset in "${release_presets[@]}"; do
        cmake --install "build/$preset" --prefix "$root" >/dev/null
    done
    for arch in "${release_arches[@]}"; do
        mkdir -p "$debug/$arch"
        strip_keeping_debug "$arch" "$root/$arch/kvos.ocx" "$debug/$arch"
        strip_keeping_debug "$arch" "$root/$arch/kvos.exe" "$debug/$arch"
    done
    check_release "$version" "$root"
    build_packages "$version" "$root"
    echo
    echo "The release, as a user installs it (sizes in bytes):"
    list_files "$root"
    echo "Its installer packages:"
    for arch in "${release_arches[@]}"; do
        printf '%10d  %s\n' "$(stat -c %s "dist/kvos-$version-$arch.msi")" "kvos-$version-$arch.msi"
    done
    echo "Debug information of its programs, for crash reports (not shipped):"
    list_files "$debug"
}

# strip_keeping_debug ARCH PROGRAM DEBUG_DIR: moves the program's debug
# information into DEBUG_DIR/NAME.debug and links the program to it.
strip_keeping_debug() {
    local objcopy="${release_triples[$1]}-objcopy" program="$2"
    local kept="$3/$(basename "$2").debug"
    "$objcopy" --only-keep-debug "$program" "$kept"
    "$objcopy" --strip-all --add-gnu-debuglink="$kept" "$program"
}

# check_release VERSION ROOT: every architecture's folder complete and
# stripped, the control's version block and kvos --version agreeing with
# the folder's name, and kvos.exe reaching a listener with nothing
# registered, in a Wine prefix of its own.
check_release() {
    local version="$1" root="$2" arch triple file fixed answer
    local prefix="build/dist-wineprefix"
    for arch in "${release_arches[@]}"; do
        triple="${release_triples[$arch]}"
        for file in kvos.ocx kvos.manifest kvos.exe kvos.exe.manifest; do
            [ -f "$root/$arch/$file" ] || { echo "run dist: $root/$arch has no $file" >&2; return 1; }
        done
        for file in kvos.ocx kvos.exe; do
            if "$triple-objdump" -h "$root/$arch/$file" | grep -q '\.debug_'; then
                echo "run dist: $root/$arch/$file still carries debug information" >&2
                return 1
            fi
        done
        fixed="$("$triple-windres" -i "$root/$arch/kvos.ocx" -O rc | sed -n 's/^ *FILEVERSION //p' | tr -d ' ')"
        if [ "$fixed" != "${version//./,},0" ]; then
            echo "run dist: $root/$arch/kvos.ocx has the version $fixed, the folder $version" >&2
            return 1
        fi
        answer="$(tests/windows/wine-run "$prefix" "$root/$arch/kvos.exe" --version 2>/dev/null | tr -d '\r')" || true
        if [ "$answer" != "kvos $version" ]; then
            echo "run dist: $root/$arch/kvos.exe says \"$answer\" to --version, the folder $version" >&2
            return 1
        fi
        tests/windows/release/check-unregistered "$prefix" "$root/$arch"
    done
    tests/windows/wine-prefix stop "$prefix"
}

# build_packages VERSION ROOT: a package per architecture from the release
# folder's stripped files, each read back and checked.
build_packages() {
    local version="$1" root="$2" arch package
    for arch in "${release_arches[@]}"; do
        package="dist/kvos-$version-$arch.msi"
        packaging/build-msi "$arch" "$version" "$root" "$package"
        packaging/check-msi "$arch" "$version" "$package" >/dev/null
    done
}

list_files() {
    (cd "$1/.." && find "$(basename "$1")" -type f -printf '%s %p\n' | sort -k2 |
        while read -r size path; do printf '%10d  %s\n' "$size" "$path"; done)
}
