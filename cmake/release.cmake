# The release as a user installs it, written by
#   cmake --install BUILD --prefix dist/kvos-VERSION
# (./run dist, which then strips the programs and keeps their debug
# information apart). Each architecture has a folder of its own, x64 or x86:
# the control and its assembly manifest, kvos.exe and the application
# manifest that lets it use the control beside it unregistered. Both
# architectures share the guide and, for C and C++ programmers, the
# interface definition and the header generated from it; the type library
# is inside kvos.ocx.
include_guard(GLOBAL)

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(KVOS_RELEASE_ARCH x64)
else()
  set(KVOS_RELEASE_ARCH x86)
endif()
# For ./run dist, which names the folder after it.
set(KVOS_RELEASE_VERSION ${PROJECT_VERSION} CACHE INTERNAL "The version the release's folder is named after")

get_target_property(KVOS_RELEASE_OCX_MANIFEST kvos_ocx KVOS_MANIFEST)
get_target_property(KVOS_RELEASE_CLI_MANIFEST kvos_cli KVOS_MANIFEST)
get_target_property(KVOS_RELEASE_IDL_HEADER kvos_typelib KVOS_HEADER)

# The files alone: no import library of the control.
install(PROGRAMS $<TARGET_FILE:kvos_ocx> $<TARGET_FILE:kvos_cli> DESTINATION ${KVOS_RELEASE_ARCH})
install(FILES ${KVOS_RELEASE_OCX_MANIFEST} ${KVOS_RELEASE_CLI_MANIFEST} DESTINATION ${KVOS_RELEASE_ARCH})
install(FILES ${PROJECT_SOURCE_DIR}/src/component/kvos.idl ${KVOS_RELEASE_IDL_HEADER} DESTINATION include)
install(FILES ${PROJECT_SOURCE_DIR}/docs/guide.md DESTINATION .)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/images DESTINATION .)
