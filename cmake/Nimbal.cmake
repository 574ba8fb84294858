# nimbal_headers(TARGET [DIRS dir...] [FILES file...] [GLOBS pattern...] [EXCLUDE file...])
# Gives TARGET an include root of its own: a folder in the build tree with
# links to exactly its headers under their source paths, so "rova/core/thread.h"
# resolves only in targets that link the module owning it. Paths are relative
# to the source root; DIRS link a whole folder, GLOBS pick files (re-globbed
# when headers come or go) less those in EXCLUDE.
function(nimbal_headers target)
  cmake_parse_arguments(H "" "" "DIRS;FILES;GLOBS;EXCLUDE" ${ARGN})
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  file(REMOVE_RECURSE ${root})
  set(paths ${H_DIRS} ${H_FILES})
  foreach(pattern ${H_GLOBS})
    file(GLOB found CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/${pattern})
    list(APPEND paths ${found})
  endforeach()
  if(H_EXCLUDE)
    list(REMOVE_ITEM paths ${H_EXCLUDE})
  endif()
  foreach(path ${paths})
    if(NOT EXISTS ${CMAKE_SOURCE_DIR}/${path})
      message(FATAL_ERROR "nimbal_headers(${target}): ${path} does not exist")
    endif()
    get_filename_component(parent ${root}/${path} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${path} ${root}/${path} SYMBOLIC)
  endforeach()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()

# nimbal_headers_of(TARGET MODULE...): TARGET compiles sources of MODULEs
# itself (fuzz targets on the host heap); it sees their headers, links nothing.
function(nimbal_headers_of target)
  foreach(module ${ARGN})
    target_include_directories(${target} PRIVATE ${CMAKE_BINARY_DIR}/include/${module})
  endforeach()
endfunction()

# nimbal_folder_headers(TARGET): a test or benchmark sees the helpers of its
# own folder under their root paths ("tests/gui/golden_image.h").
function(nimbal_folder_headers target)
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "." root ${folder})
  set(root ${CMAKE_BINARY_DIR}/include/folder.${root})
  if(NOT EXISTS ${root}/${folder})
    get_filename_component(parent ${root}/${folder} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${folder} SYMBOLIC)
  endif()
  target_include_directories(${target} PRIVATE ${root})
endfunction()

# nimbal_program(TARGET BOARD...): TARGET is a program running on BOARD (the
# targets that implement the HAL and port interfaces). The firmware libraries
# call into the board, so it joins their link group.
function(nimbal_program target)
  set_property(TARGET ${target} PROPERTY NIMBAL_BOARD ${ARGN})
  target_link_libraries(${target} PRIVATE ${ARGN})
endfunction()

# nimbal_test(NAME SOURCES... LIBS ... [BOARD target...] [TIMEOUT seconds]): one GoogleTest
# executable per module, a program on BOARD (default: the host board).
# Tests without a main() of their own get the shared one (threadsafe death tests).
function(nimbal_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;BOARD" ${ARGN})
  set(has_main FALSE)
  foreach(src ${T_SOURCES})
    file(READ ${CMAKE_CURRENT_SOURCE_DIR}/${src} content)
    if(content MATCHES "int main\\(")
      set(has_main TRUE)
    endif()
  endforeach()
  add_executable(${name} ${T_SOURCES})
  nimbal_folder_headers(${name})
  if(NOT has_main)
    target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/test_main.cpp)
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest Threads::Threads)
  if(NOT T_BOARD)
    set(T_BOARD rova_hal_host rova_port)
  endif()
  nimbal_program(${name} ${T_BOARD})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
endfunction()
