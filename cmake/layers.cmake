# One library per folder of src/, each seeing only its own headers and those
# of the libraries it links. A folder's headers are published through a
# directory of its own in the build tree that holds just that folder, so an
# include of a layer that the library does not link fails to compile.
#
#   kvos_add_layer(NAME folder [SOURCES ...] [LINKS lib ...])
#
# Without SOURCES the layer is headers only.
set(KVOS_LAYER_INCLUDE_ROOT ${PROJECT_BINARY_DIR}/layers)

# The include directory that publishes src/<folder> alone, in <out_var>.
function(kvos_published_folder out_var folder)
  set(published ${KVOS_LAYER_INCLUDE_ROOT}/${folder})
  file(MAKE_DIRECTORY ${published})
  if(NOT EXISTS ${published}/${folder})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${folder} ${published}/${folder} SYMBOLIC)
  endif()
  set(${out_var} ${published} PARENT_SCOPE)
endfunction()

function(kvos_add_layer name folder)
  cmake_parse_arguments(PARSE_ARGV 2 LAYER "" "" "SOURCES;LINKS")
  kvos_published_folder(published ${folder})
  if(LAYER_SOURCES)
    add_library(${name} STATIC ${LAYER_SOURCES})
    target_include_directories(${name} PUBLIC ${published})
    target_link_libraries(${name} PUBLIC ${LAYER_LINKS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${published})
    target_link_libraries(${name} INTERFACE ${LAYER_LINKS})
  endif()
endfunction()
