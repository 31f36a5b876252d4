# The registry rows of the package: every key that DllRegisterServer writes
# for one kvos.ocx, as WiX RegistryValue elements for the component that
# installs that file. Read from the sources registration reads too: the
# class table and kvos.idl (through cmake/class_table.cmake, as the C++
# class table is), the glyph's resource id from kvos.rc and the OLEMISC_
# and LIBFLAG_ values from the SDK's oleidl.h and oaidl.h. The type library's keys and the
# interfaces' are the ones oleaut32's RegisterTypeLib writes for the library
# the IDL describes.
#
#   cmake -DSOURCE=<project> -DOLEIDL=<oleidl.h> -DOAIDL=<oaidl.h>
#         -DCLASSES=<path of the view>
#         -DFILE=<File id> -DPLATFORM=<win32|win64> -DSHARED=<ON|OFF>
#         -DOUT=<rows.wxi> -P registry_rows.cmake
#
# CLASSES is the classes key of the file's registry view as registration
# names it (Software\Classes, or Software\Classes\Wow6432Node for the
# 32-bit file beside a 64-bit one); SHARED says whether this file's rows
# carry what both architectures share (the ProgIDs and the library's
# version key), which one package writes once.
cmake_minimum_required(VERSION 3.20)

foreach(required SOURCE OLEIDL OAIDL CLASSES FILE PLATFORM SHARED OUT)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "registry_rows.cmake: -D${required}=... is missing")
  endif()
endforeach()

include(${SOURCE}/cmake/class_table.cmake)
set(table ${SOURCE}/src/component/class_table.txt)
set(idl_file ${SOURCE}/src/component/kvos.idl)
set(rc_file ${SOURCE}/src/component/kvos.rc)
file(READ ${idl_file} idl)

# What oleaut32 writes as an interface's proxy: the automation marshaller
# for dual and oleautomation interfaces, IDispatch's for a dispinterface.
set(automation_proxy "{00020424-0000-0000-C000-000000000046}")
set(dispatch_proxy "{00020420-0000-0000-C000-000000000046}")
set(shared_classes "Software\\Classes")

function(xml_escape out text)
  string(REPLACE "&" "&amp;" text "${text}")
  string(REPLACE "<" "&lt;" text "${text}")
  string(REPLACE ">" "&gt;" text "${text}")
  string(REPLACE "\"" "&quot;" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# row(KEY NAME VALUE): one value; NAME empty for the default value, VALUE
# "-" for a key with no value (Name="*": created, and taken away with the
# component).
set(rows "")
function(row key name value)
  xml_escape(key "${key}")
  xml_escape(escaped_value "${value}")
  set(attributes "Root=\"HKLM\" Key=\"${key}\"")
  if(value STREQUAL "-")
    string(APPEND attributes " Name=\"*\" Type=\"string\" Value=\"\"")
  else()
    if(NOT name STREQUAL "")
      xml_escape(name "${name}")
      string(APPEND attributes " Name=\"${name}\"")
    endif()
    string(APPEND attributes " Type=\"string\" Value=\"${escaped_value}\"")
  endif()
  set(rows "${rows}  <RegistryValue ${attributes}/>\n" PARENT_SCOPE)
endfunction()

# The library: its id, version, locale and description.
if(NOT idl MATCHES "\\[([^]]*)\\][ \t\r\n]*library[ \t\r\n]")
  message(FATAL_ERROR "${idl_file}: no library")
endif()
set(library_attributes "${CMAKE_MATCH_1}")
string(REGEX MATCH "uuid\\(([0-9A-Fa-f-]+)\\)" _ "${library_attributes}")
string(TOUPPER "{${CMAKE_MATCH_1}}" libid)
string(REGEX MATCH "version\\(([0-9]+)\\.([0-9]+)\\)" _ "${library_attributes}")
math(EXPR _major "${CMAKE_MATCH_1}" OUTPUT_FORMAT HEXADECIMAL)
math(EXPR _minor "${CMAKE_MATCH_2}" OUTPUT_FORMAT HEXADECIMAL)
string(REGEX REPLACE "^0x" "" _major "${_major}")
string(REGEX REPLACE "^0x" "" _minor "${_minor}")
# oleaut32 names the version and the locale in lower-case hexadecimal.
string(TOLOWER "${_major}.${_minor}" library_version)
set(library_lcid 0)
if(library_attributes MATCHES "lcid\\((0x[0-9A-Fa-f]+|[0-9]+)\\)")
  math(EXPR library_lcid "${CMAKE_MATCH_1}" OUTPUT_FORMAT HEXADECIMAL)
  string(REGEX REPLACE "^0x" "" library_lcid "${library_lcid}")
  string(TOLOWER "${library_lcid}" library_lcid)
endif()
# oleaut32 describes the library by its helpstring, and leaves the
# description out without one.
set(library_text "")
if(library_attributes MATCHES "helpstring\\(\"([^\"]*)\"\\)")
  set(library_text "${CMAKE_MATCH_1}")
endif()

# The library's flags as oleaut32 reports them: those its attributes set,
# and LIBFLAG_FHASDISKIMAGE for a library read from a file.
file(STRINGS ${OAIDL} libflag_lines REGEX "^[ \t]*LIBFLAG_F[A-Z]+[ \t]*=[ \t]*0x[0-9A-Fa-f]+")
foreach(line IN LISTS libflag_lines)
  string(REGEX MATCH "LIBFLAG_F([A-Z]+)[ \t]*=[ \t]*(0x[0-9A-Fa-f]+)" _ "${line}")
  set(libflag_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
endforeach()
if(NOT DEFINED libflag_HASDISKIMAGE)
  message(FATAL_ERROR "${OAIDL} has no LIBFLAG_FHASDISKIMAGE")
endif()
set(library_flags ${libflag_HASDISKIMAGE})
foreach(attribute restricted control hidden)
  _kvos_has_attribute(present "${library_attributes}" ${attribute})
  if(present)
    string(TOUPPER ${attribute} flag)
    math(EXPR library_flags "${library_flags} | ${libflag_${flag}}")
  endif()
endforeach()
math(EXPR library_flags "${library_flags}")

# The control's glyph, by its resource id.
file(READ ${rc_file} rc)
if(NOT rc MATCHES "(^|\n)([0-9]+)[ \t]+BITMAP[ \t]")
  message(FATAL_ERROR "${rc_file}: no BITMAP resource")
endif()
set(toolbox_bitmap_id "${CMAKE_MATCH_2}")

# OLEMISC_ names and their values, from the SDK.
file(STRINGS ${OLEIDL} olemisc_lines REGEX "^[ \t]*OLEMISC_[A-Z]+[ \t]*=[ \t]*0x[0-9A-Fa-f]+")
foreach(line IN LISTS olemisc_lines)
  string(REGEX MATCH "OLEMISC_([A-Z]+)[ \t]*=[ \t]*(0x[0-9A-Fa-f]+)" _ "${line}")
  set(olemisc_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
endforeach()

set(path "[#${FILE}]")
_kvos_class_lines(lines ${table})
foreach(line IN LISTS lines)
  _kvos_class_row("${line}" ${table} idl ${idl_file})
  _kvos_has_attribute(control "${attributes}" control)
  set(progid "kvos.${name}")
  set(clsid_key "${CLASSES}\\CLSID\\{${clsid}}")
  set(class_version "${library_version}")
  if(attributes MATCHES "version\\(([0-9]+\\.[0-9]+)\\)")
    set(class_version "${CMAKE_MATCH_1}")
  endif()
  row("${clsid_key}" "" "${name}")
  row("${clsid_key}\\ProgID" "" "${progid}")
  row("${clsid_key}\\InprocServer32" "" "${path}")
  row("${clsid_key}\\InprocServer32" "ThreadingModel" "Apartment")
  row("${clsid_key}\\TypeLib" "" "${libid}")
  row("${clsid_key}\\Version" "" "${class_version}")
  if(control)
    set(misc 0)
    foreach(flag IN LISTS flags)
      if(NOT DEFINED olemisc_${flag})
        message(FATAL_ERROR "${table}: ${name}: ${OLEIDL} has no OLEMISC_${flag}")
      endif()
      math(EXPR misc "${misc} | ${olemisc_${flag}}")
    endforeach()
    row("${clsid_key}\\Control" "" "-")
    row("${clsid_key}\\MiscStatus" "" "0")
    row("${clsid_key}\\MiscStatus\\1" "" "${misc}")
    row("${clsid_key}\\ToolboxBitmap32" "" "${path}, ${toolbox_bitmap_id}")
  endif()
  if(SHARED)
    row("${shared_classes}\\${progid}" "" "${name}")
    row("${shared_classes}\\${progid}\\CLSID" "" "{${clsid}}")
  endif()
endforeach()

# The type library: each architecture's file under its platform's key, and
# once the version key both share. kvos ships no help file, so its help
# folder is empty, as registration writes it.
set(library_key "${shared_classes}\\TypeLib\\${libid}\\${library_version}")
if(SHARED)
  if(NOT library_text STREQUAL "")
    row("${library_key}" "" "${library_text}")
  endif()
  row("${library_key}\\FLAGS" "" "${library_flags}")
  row("${library_key}\\HELPDIR" "" "")
endif()
row("${library_key}\\${library_lcid}\\${PLATFORM}" "" "${path}")

# The interfaces that RegisterTypeLib couples to the library: the dual and
# oleautomation interfaces, and the dispinterfaces, in this file's view.
string(REGEX MATCHALL "\\[[^]]*\\][ \t\r\n]*(dispinterface|interface)[ \t\r\n]+[A-Za-z_0-9]+" declarations "${idl}")
foreach(declaration IN LISTS declarations)
  string(REGEX MATCH "^\\[([^]]*)\\][ \t\r\n]*(dispinterface|interface)[ \t\r\n]+([A-Za-z_0-9]+)$" _ "${declaration}")
  set(interface_attributes "${CMAKE_MATCH_1}")
  set(kind "${CMAKE_MATCH_2}")
  set(interface_name "${CMAKE_MATCH_3}")
  if(NOT interface_attributes MATCHES "uuid\\(([0-9A-Fa-f-]+)\\)")
    continue()
  endif()
  string(TOUPPER "{${CMAKE_MATCH_1}}" iid)
  _kvos_has_attribute(dual "${interface_attributes}" dual)
  _kvos_has_attribute(automation "${interface_attributes}" oleautomation)
  if(kind STREQUAL "dispinterface")
    set(proxy ${dispatch_proxy})
  elseif(dual OR automation)
    set(proxy ${automation_proxy})
  else()
    continue()
  endif()
  set(interface_key "${CLASSES}\\Interface\\${iid}")
  row("${interface_key}" "" "${interface_name}")
  row("${interface_key}\\ProxyStubClsid" "" "${proxy}")
  row("${interface_key}\\ProxyStubClsid32" "" "${proxy}")
  row("${interface_key}\\TypeLib" "" "${libid}")
  row("${interface_key}\\TypeLib" "Version" "${library_version}")
endforeach()

file(WRITE ${OUT} "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!-- Generated by packaging/registry_rows.cmake. -->\n<Include>\n${rows}</Include>\n")
