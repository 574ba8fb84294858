# Firmware version record: generated into the build tree on every build from
# git (commit, branch, dirty flag), the project version and the build date.
# The header is only rewritten when its text changes, so an unchanged tree
# recompiles nothing. Outside git, or without git, the git fields read "unknown".

if(NOT DEFINED NIMBAL_VERSION)
  set(NIMBAL_VERSION "${PROJECT_VERSION}")
endif()
set(NIMBAL_FIRMWARE_ORIGIN "Official" CACHE STRING "Origin text of the firmware build")
set(NIMBAL_GIT_ORIGIN "https://nimbal.example/firmware" CACHE STRING "Source repository link of the firmware")
find_package(Git QUIET)

set(NIMBAL_VERSION_DIR ${CMAKE_BINARY_DIR}/generated)
set(NIMBAL_VERSION_HEADER ${NIMBAL_VERSION_DIR}/nimbal_version_data.h)

add_custom_target(nimbal_version_data
  COMMAND ${CMAKE_SOURCE_DIR}/cmake/version_gen.sh
    ${CMAKE_SOURCE_DIR} ${NIMBAL_VERSION_HEADER} "${GIT_EXECUTABLE}"
    ${NIMBAL_VERSION} ${NIMBAL_FIRMWARE_ORIGIN} ${NIMBAL_GIT_ORIGIN}
  BYPRODUCTS ${NIMBAL_VERSION_HEADER}
  COMMENT "Firmware version record"
  VERBATIM)

# Gives `target` the generated header as "nimbal_version_data.h".
function(nimbal_version_use target)
  add_dependencies(${target} nimbal_version_data)
  target_include_directories(${target} PRIVATE ${NIMBAL_VERSION_DIR})
endfunction()
