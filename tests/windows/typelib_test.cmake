# The type library conformance test, included from tests/windows: the same
# cases run against the built .tlb and against the copy that kvos.ocx
# carries as resource TYPELIB 1, each case in a process of its own under the
# build tree's Wine prefix (fixture wine_prefix).

if(NOT TARGET kvos_typelib)
  # No component in this build: compile the library here.
  include(${PROJECT_SOURCE_DIR}/cmake/typelib.cmake)
  kvos_add_typelib(kvos_typelib IDL ${PROJECT_SOURCE_DIR}/src/component/kvos.idl
                   TLB ${CMAKE_CURRENT_BINARY_DIR}/kvos.tlb HEADER ${CMAKE_CURRENT_BINARY_DIR}/kvos_idl.h)
endif()
get_target_property(KVOS_TYPELIB_FILE kvos_typelib KVOS_TLB)

add_executable(kvos_typelib_tests ${CMAKE_CURRENT_LIST_DIR}/typelib_test.cpp)
target_link_libraries(kvos_typelib_tests PRIVATE kvos_host kvos_winutil GTest::gtest)
add_dependencies(kvos_typelib_tests kvos_typelib)

include(GoogleTest)
gtest_add_tests(TARGET kvos_typelib_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/typelib_test.cpp
                EXTRA_ARGS ${KVOS_TYPELIB_FILE} TEST_SUFFIX .tlb TEST_LIST KVOS_TYPELIB_CASES)
if(TARGET kvos_ocx)
  gtest_add_tests(TARGET kvos_typelib_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/typelib_test.cpp
                  EXTRA_ARGS $<TARGET_FILE:kvos_ocx> TEST_SUFFIX .ocx TEST_LIST KVOS_TYPELIB_OCX_CASES)
  list(APPEND KVOS_TYPELIB_CASES ${KVOS_TYPELIB_OCX_CASES})
endif()
set_tests_properties(${KVOS_TYPELIB_CASES} PROPERTIES FIXTURES_REQUIRED wine_prefix TIMEOUT 120)
