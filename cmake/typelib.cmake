# Type libraries for the Windows cross build.
#
#   kvos_add_typelib(<target> IDL <file.idl> TLB <out.tlb> HEADER <out.h>
#                    [IID <out_i.c>] [CLASS_TABLE <class_table.txt>])
#
# Compiles the IDL with widl for the architecture being built (the pointer
# size decides between a Win32 and a Win64 library), then marks the
# coclasses that the class table calls predeclared as predeclared in the
# .tlb, which widl has no attribute for. The class table is class_table.txt
# beside the IDL unless CLASS_TABLE names another. <target> is a custom target that
# produces all the files: make the consumer depend on it, embed the .tlb
# from a resource script (1 TYPELIB "kvos.tlb", with the .tlb's folder on the
# resource compiler's include path and the .tlb in the script's
# OBJECT_DEPENDS), and include the header from its folder. The target's
# KVOS_TLB, KVOS_HEADER and KVOS_IID properties hold the absolute paths.
#
# Relative IDL paths are taken from the current source folder, relative
# output paths from the current binary folder.

include_guard(GLOBAL)

include(${CMAKE_CURRENT_LIST_DIR}/class_table.cmake)

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(_kvos_widl_arch --win64 -b x86_64-w64-mingw32)
  set(_kvos_wine_pe_dir x86_64-windows)
  set(_kvos_lib_dirs /usr/lib/x86_64-linux-gnu /usr/lib64 /usr/lib /usr/local/lib64 /usr/local/lib
                     /opt/wine-stable/lib64 /opt/wine-stable/lib)
elseif(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(_kvos_widl_arch --win32 -b i686-w64-mingw32)
  set(_kvos_wine_pe_dir i386-windows)
  set(_kvos_lib_dirs /usr/lib/i386-linux-gnu /usr/lib32 /usr/lib /usr/local/lib32 /usr/local/lib
                     /opt/wine-stable/lib)
else()
  message(FATAL_ERROR "typelib.cmake: no pointer size known; enable a language first")
endif()

# Wine's build of widl reads Wine's own IDL files; mingw-w64's older one
# is the fallback.
find_program(KVOS_WIDL NAMES widl widl-stable x86_64-w64-mingw32-widl i686-w64-mingw32-widl
             DOC "The IDL compiler")
if(NOT KVOS_WIDL)
  message(FATAL_ERROR "typelib.cmake: widl not found (Debian: wine64-tools or mingw-w64-tools)")
endif()

# The SDK IDL files (oaidl.idl, ocidl.idl, ...) come with the Wine
# development files; ask the package manager where it put them, and look in
# the usual places besides.
set(_kvos_idl_hints)
find_program(_kvos_dpkg dpkg)
if(_kvos_dpkg)
  execute_process(COMMAND ${_kvos_dpkg} -L libwine-dev
                  OUTPUT_VARIABLE _kvos_wine_files ERROR_QUIET RESULT_VARIABLE _kvos_dpkg_rc)
  if(_kvos_dpkg_rc EQUAL 0)
    string(REGEX MATCH "[^\n]*/oaidl\\.idl" _kvos_oaidl "${_kvos_wine_files}")
    if(_kvos_oaidl)
      get_filename_component(_kvos_idl_hints ${_kvos_oaidl} DIRECTORY)
    endif()
  endif()
endif()
find_path(KVOS_WINE_IDL_DIR oaidl.idl
          HINTS ${_kvos_idl_hints}
          PATHS /usr/include/wine/wine/windows /usr/include/wine/windows
                /usr/local/include/wine/wine/windows /usr/local/include/wine/windows
                /opt/wine-stable/include/wine/windows
          NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH
          DOC "Folder of the Wine SDK IDL files")
if(NOT KVOS_WINE_IDL_DIR)
  message(FATAL_ERROR "typelib.cmake: oaidl.idl not found (Debian: libwine-dev); set KVOS_WINE_IDL_DIR")
endif()

# stdole2.tlb of the same architecture, which importlib("stdole2.tlb") reads.
set(_kvos_stdole_paths)
foreach(dir IN LISTS _kvos_lib_dirs)
  list(APPEND _kvos_stdole_paths ${dir}/wine/${_kvos_wine_pe_dir})
endforeach()
find_path(KVOS_STDOLE2_DIR stdole2.tlb
          PATHS ${_kvos_stdole_paths}
          NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH
          DOC "Folder of the ${_kvos_wine_pe_dir} stdole2.tlb")
if(NOT KVOS_STDOLE2_DIR)
  message(FATAL_ERROR "typelib.cmake: no ${_kvos_wine_pe_dir} stdole2.tlb found (Debian: libwine for "
                      "that architecture); set KVOS_STDOLE2_DIR")
endif()

find_package(Python3 COMPONENTS Interpreter REQUIRED)
set(KVOS_SET_PREDECLID ${CMAKE_CURRENT_LIST_DIR}/../tools/set_predeclid.py)
get_filename_component(KVOS_SET_PREDECLID ${KVOS_SET_PREDECLID} ABSOLUTE)

function(kvos_add_typelib target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "IDL;TLB;HEADER;IID;CLASS_TABLE" "")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kvos_add_typelib: unexpected arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  foreach(required IDL TLB HEADER)
    if(NOT arg_${required})
      message(FATAL_ERROR "kvos_add_typelib: ${required} is required")
    endif()
  endforeach()

  get_filename_component(idl ${arg_IDL} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  get_filename_component(idl_dir ${idl} DIRECTORY)
  get_filename_component(idl_name ${idl} NAME)
  if(arg_CLASS_TABLE)
    get_filename_component(class_table ${arg_CLASS_TABLE} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  else()
    set(class_table ${idl_dir}/class_table.txt)
  endif()
  kvos_predeclared_classes(predeclared TABLE ${class_table} IDL ${idl})
  set(outputs)
  foreach(kind TLB HEADER IID)
    if(arg_${kind})
      get_filename_component(${kind} ${arg_${kind}} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_BINARY_DIR})
      get_filename_component(dir ${${kind}} DIRECTORY)
      file(MAKE_DIRECTORY ${dir})
      list(APPEND outputs ${${kind}})
    else()
      set(${kind})
    endif()
  endforeach()
  get_filename_component(tlb_name ${TLB} NAME)

  set(widl ${KVOS_WIDL} ${_kvos_widl_arch} -I${idl_dir} -I${KVOS_WINE_IDL_DIR} -L${KVOS_STDOLE2_DIR})
  set(iid_args)
  if(IID)
    set(iid_args -u -U ${IID})
  endif()
  # widl names only one output after -o, so the library and the headers are
  # two runs.
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${widl} -t -o ${TLB} ${idl}
    COMMAND ${Python3_EXECUTABLE} ${KVOS_SET_PREDECLID} ${TLB} ${predeclared}
    COMMAND ${widl} -h -H ${HEADER} ${iid_args} ${idl}
    DEPENDS ${idl} ${class_table} ${KVOS_SET_PREDECLID}
    COMMENT "Compiling ${idl_name} into ${tlb_name} (${CMAKE_SIZEOF_VOID_P}-byte pointers)"
    VERBATIM)
  add_custom_target(${target} DEPENDS ${outputs})
  set_target_properties(${target} PROPERTIES KVOS_TLB "${TLB}" KVOS_HEADER "${HEADER}" KVOS_IID "${IID}")
endfunction()
