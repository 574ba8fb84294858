# nimbal_package(NAME DIR [CARD FOLDER]): builds the package in DIR (its
# package.txt names the file, kind and card folder) with the host SDK into a
# card image: build/card/, which `./nimbal run` copies onto the default card,
# unless CARD names another. The target NAME builds it; NIMBAL_PACKAGE_<NAME>
# holds the built file's path.
function(nimbal_package name dir)
  cmake_parse_arguments(P "" "CARD" "" ${ARGN})
  if(NOT P_CARD)
    set(P_CARD ${CMAKE_BINARY_DIR}/card)
  endif()
  set(src ${CMAKE_CURRENT_SOURCE_DIR}/${dir})
  file(STRINGS ${src}/package.txt lines)
  set(file_name "")
  set(kind app)
  set(install "")
  foreach(line ${lines})
    if(line MATCHES "^[ \t]*(file|kind|install)[ \t]*:[ \t]*([^# \t]+)")
      set(key ${CMAKE_MATCH_1})
      set(value ${CMAKE_MATCH_2})
      if(key STREQUAL "file")
        set(file_name ${value})
      elseif(key STREQUAL "kind")
        set(kind ${value})
      else()
        set(install ${value})
      endif()
    endif()
  endforeach()
  get_filename_component(folder_name ${src} NAME)
  if(NOT file_name)
    set(file_name ${folder_name})
  endif()
  if(kind STREQUAL "plugin")
    set(ext .nal)
    if(NOT install)
      set(install /ext/apps_data/cli/plugins)
    endif()
  else()
    set(ext .nap)
    if(NOT install)
      set(install /ext/apps)
    endif()
  endif()
  if(NOT install MATCHES "^/ext(/|$)")
    message(FATAL_ERROR "nimbal_package(${name}): install folder ${install} is not under /ext")
  endif()
  string(REGEX REPLACE "^/ext/?" "" card_folder ${install})
  set(out_dir ${P_CARD}/${card_folder})
  set(out ${out_dir}/${file_name}${ext})
  file(GLOB sources CONFIGURE_DEPENDS ${src}/*.c ${src}/*.cpp ${src}/*.h)
  add_custom_command(
    OUTPUT ${out}
    COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tools/sdk.py build ${src} -o ${out_dir} --root ${CMAKE_SOURCE_DIR}
      --quiet --depfile ${CMAKE_CURRENT_BINARY_DIR}/${name}.d
    DEPENDS ${CMAKE_SOURCE_DIR}/tools/sdk.py ${src}/package.txt ${sources}
    DEPFILE ${CMAKE_CURRENT_BINARY_DIR}/${name}.d
    COMMENT "Building package ${install}/${file_name}${ext}"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${out})
  set(NIMBAL_PACKAGE_${name} ${out} CACHE INTERNAL "")
endfunction()
