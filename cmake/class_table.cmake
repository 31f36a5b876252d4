# The component's class table, read from its one source at configure time.
#
#   kvos_class_table(TABLE <class_table.txt> IDL <kvos.idl> CXX <out.inc>
#                    MANIFEST <out.manifest> ARCH <x86|amd64>)
#
# Each line of the table names a coclass of the IDL, the C++ class that
# implements it, then its traits in lower case (predeclared: the type
# library marks the class as an application's predeclared object) and, for a
# control, its content misc status (OLEMISC_ flags, in upper case). The IDL
# gives each coclass its CLSID and says whether it is a control and whether
# it is creatable. Writes
#   CXX       one KVOS_CLASS(name, implementation, creatable, control,
#             misc status) line a class, for class_table.cpp;
#   MANIFEST  the assembly manifest for registration-free use.
#
#   kvos_predeclared_classes(<out> TABLE <class_table.txt> IDL <kvos.idl>)
#
# sets <out> to the predeclared classes as name={CLSID}, one list item each.
include_guard(GLOBAL)

function(_kvos_has_attribute out attributes word)
  if(attributes MATCHES "(^|[ \t\r\n,])${word}([ \t\r\n,(]|$)")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# The table's lines that name a class.
function(_kvos_class_lines out table)
  file(STRINGS ${table} lines REGEX "^[ \t]*[^# \t]")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

# One line of the table, read into name, implementation, traits (lower case
# words), flags (the OLEMISC_ words), and clsid and attributes from the
# coclass in the IDL text that the variable named idl_text holds.
macro(_kvos_class_row line table idl_text idl_file)
  string(STRIP "${line}" _kvos_line)
  string(REGEX REPLACE "[ \t]+" ";" fields "${_kvos_line}")
  list(POP_FRONT fields name implementation)
  set(traits "")
  set(flags "")
  foreach(_kvos_word IN LISTS fields)
    if(_kvos_word MATCHES "^[a-z]")
      list(APPEND traits ${_kvos_word})
    else()
      list(APPEND flags ${_kvos_word})
    endif()
  endforeach()
  if(NOT "${${idl_text}}" MATCHES "uuid\\(([0-9A-Fa-f-]+)\\)([^]]*)\\][ \t\r\n]*coclass[ \t\r\n]+${name}[ \t\r\n{]")
    message(FATAL_ERROR "${table}: ${name} is no coclass of ${idl_file}")
  endif()
  string(TOUPPER "${CMAKE_MATCH_1}" clsid)
  set(attributes "${CMAKE_MATCH_2}")
  foreach(_kvos_word IN LISTS traits)
    if(NOT _kvos_word STREQUAL "predeclared")
      message(FATAL_ERROR "${table}: ${name}: no class trait is called ${_kvos_word}")
    endif()
  endforeach()
endmacro()

function(kvos_predeclared_classes out)
  cmake_parse_arguments(PARSE_ARGV 1 T "" "TABLE;IDL" "")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${T_TABLE} ${T_IDL})
  file(READ ${T_IDL} idl)
  set(predeclared "")
  _kvos_class_lines(lines ${T_TABLE})
  foreach(line IN LISTS lines)
    _kvos_class_row("${line}" ${T_TABLE} idl ${T_IDL})
    if("predeclared" IN_LIST traits)
      list(APPEND predeclared "${name}={${clsid}}")
    endif()
  endforeach()
  set(${out} "${predeclared}" PARENT_SCOPE)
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
  _kvos_class_lines(lines ${T_TABLE})
  foreach(line IN LISTS lines)
    _kvos_class_row("${line}" ${T_TABLE} idl ${T_IDL})
    _kvos_has_attribute(control "${attributes}" control)
    _kvos_has_attribute(noncreatable "${attributes}" noncreatable)

    set(misc_cxx "")
    set(misc_manifest "")
    foreach(flag IN LISTS flags)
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
