# The component's class table, read from its one source at configure time.
#
#   kvos_class_table(TABLE <class_table.txt> IDL <kvos.idl> CXX <out.inc>
#                    MANIFEST <out.manifest> ARCH <x86|amd64>)
#
# Each line of the table names a coclass of the IDL, the C++ class that
# implements it and, for a control, its content misc status (OLEMISC_
# flags). The IDL gives each coclass its CLSID and says whether it is a
# control and whether it is creatable. Writes
#   CXX       one KVOS_CLASS(name, implementation, creatable, control,
#             misc status) line a class, for class_table.cpp;
#   MANIFEST  the assembly manifest for registration-free use.
include_guard(GLOBAL)

function(_kvos_has_attribute out attributes word)
  if(attributes MATCHES "(^|[ \t\r\n,])${word}([ \t\r\n,(]|$)")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

function(kvos_class_table)
  cmake_parse_arguments(PARSE_ARGV 0 T "" "TABLE;IDL;CXX;MANIFEST;ARCH" "")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${T_TABLE} ${T_IDL})
  file(READ ${T_IDL} idl)
  if(NOT idl MATCHES "uuid\\(([0-9A-Fa-f-]+)\\)[^]]*\\][ \t\r\n]*library[ \t\r\n]")
    message(FATAL_ERROR "${T_IDL}: no library with a uuid")
  endif()
  string(TOUPPER "${CMAKE_MATCH_1}" libid)

  get_filename_component(table_name ${T_TABLE} NAME)
  get_filename_component(idl_name ${T_IDL} NAME)
  set(cxx "// Generated from ${table_name} and ${idl_name}.\n")
  set(classes "")
  file(STRINGS ${T_TABLE} lines REGEX "^[^#]")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line STREQUAL "")
      continue()
    endif()
    string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
    list(POP_FRONT fields name implementation)
    if(NOT idl MATCHES "uuid\\(([0-9A-Fa-f-]+)\\)([^]]*)\\][ \t\r\n]*coclass[ \t\r\n]+${name}[ \t\r\n{]")
      message(FATAL_ERROR "${T_TABLE}: ${name} is no coclass of ${T_IDL}")
    endif()
    string(TOUPPER "${CMAKE_MATCH_1}" clsid)
    set(attributes "${CMAKE_MATCH_2}")
    _kvos_has_attribute(control "${attributes}" control)
    _kvos_has_attribute(noncreatable "${attributes}" noncreatable)

    set(misc_cxx "")
    set(misc_manifest "")
    foreach(flag IN LISTS fields)
      list(APPEND misc_cxx "OLEMISC_${flag}")
      string(TOLOWER "${flag}" lower)
      list(APPEND misc_manifest "${lower}")
    endforeach()
    if(misc_cxx)
      list(JOIN misc_cxx " | " misc_cxx)
    else()
      set(misc_cxx 0)
    endif()
    if(noncreatable)
      set(creatable false)
    else()
      set(creatable true)
    endif()
    if(control)
      set(control true)
    else()
      set(control false)
    endif()
    string(APPEND cxx "KVOS_CLASS(${name}, ${implementation}, ${creatable}, ${control}, ${misc_cxx})\n")

    set(entry "    <comClass clsid=\"{${clsid}}\" progid=\"kvos.${name}\" description=\"${name}\"\n")
    string(APPEND entry "              threadingModel=\"Apartment\" tlbid=\"{${libid}}\"")
    if(misc_manifest)
      list(JOIN misc_manifest "," misc_manifest)
      string(APPEND entry "\n              miscStatusContent=\"${misc_manifest}\"")
    endif()
    string(APPEND classes "${entry}/>\n")
  endforeach()

  file(CONFIGURE OUTPUT ${T_CXX} CONTENT "${cxx}" @ONLY)
  file(CONFIGURE OUTPUT ${T_MANIFEST} CONTENT [[<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<!-- kvos as a private assembly: a host that names it in its own manifest
     creates the classes with nothing written to the registry. Generated
     from the class table, as registration is; a class that is not
     creatable is listed all the same, and its class object is refused. -->
<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">
  <assemblyIdentity type="win32" name="kvos" version="1.0.0.0" processorArchitecture="@T_ARCH@"/>
  <file name="kvos.ocx">
    <typelib tlbid="{@libid@}" version="1.0" helpdir=""/>
@classes@  </file>
</assembly>
]] @ONLY)
endfunction()
