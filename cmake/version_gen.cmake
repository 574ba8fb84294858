# Build-time step of NimbalVersion.cmake (cmake -P).

set(git_hash "unknown")
set(git_branch "unknown")
set(git_dirty "false")

# Read-only queries: no optional index lock, so a build never writes to the repository.
set(ENV{GIT_OPTIONAL_LOCKS} 0)
set(in_repository FALSE)
if(GIT_EXECUTABLE)
  # A source tree unpacked inside some other repository is not that repository's build.
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --show-toplevel
    OUTPUT_VARIABLE top RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0)
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${SOURCE_DIR}" source)
    if(top STREQUAL source)
      set(in_repository TRUE)
    endif()
  endif()
endif()
if(in_repository)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --short=8 HEAD
    OUTPUT_VARIABLE out RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND NOT out STREQUAL "")
    set(git_hash "${out}")
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --abbrev-ref HEAD
      OUTPUT_VARIABLE out RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(rc EQUAL 0 AND NOT out STREQUAL "" AND NOT out STREQUAL "HEAD")
      set(git_branch "${out}")
    elseif(rc EQUAL 0)
      set(git_branch "detached")
    endif()
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} --no-optional-locks status --porcelain --untracked-files=no
      OUTPUT_VARIABLE out RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(rc EQUAL 0 AND NOT out STREQUAL "")
      set(git_dirty "true")
    endif()
  endif()
endif()

# Honours SOURCE_DATE_EPOCH for reproducible builds.
string(TIMESTAMP build_date "%d-%m-%Y")
if(NOT NIMBAL_VERSION)
  set(NIMBAL_VERSION "unknown")
endif()

# Texts end up in C string literals.
foreach(var git_hash git_branch NIMBAL_VERSION FIRMWARE_ORIGIN GIT_ORIGIN)
  string(REPLACE "\\" "\\\\" ${var} "${${var}}")
  string(REPLACE "\"" "\\\"" ${var} "${${var}}")
endforeach()

set(text "/* Generated at build time; do not edit. */
#pragma once
#define NIMBAL_VERSION_GIT_HASH \"${git_hash}\"
#define NIMBAL_VERSION_GIT_BRANCH \"${git_branch}\"
#define NIMBAL_VERSION_BUILD_DIRTY ${git_dirty}
#define NIMBAL_VERSION_BUILD_DATE \"${build_date}\"
#define NIMBAL_VERSION_TEXT \"${NIMBAL_VERSION}\"
#define NIMBAL_VERSION_FIRMWARE_ORIGIN \"${FIRMWARE_ORIGIN}\"
#define NIMBAL_VERSION_GIT_ORIGIN \"${GIT_ORIGIN}\"
")

set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
