# Installs the build tree into a scratch prefix, then checks what a user
# gets: the file list, find_package consumers in C and C++ that build and
# run, and the pkg-config flags, there and in a tree staged for /usr. Run as: cmake -DBUILD_DIR=... -DWORK_DIR=...
# -DSOURCE_DIR=... -DGENERATOR=... -P check_install.cmake
set(prefix "${WORK_DIR}/prefix")
file(REMOVE_RECURSE "${WORK_DIR}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}"
  RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed")
endif()

file(GLOB_RECURSE installed RELATIVE "${prefix}" "${prefix}/*")
foreach(required include/numkern.h include/numkern.hpp include/numkern_rows.hpp include/numkern_pool.hpp include/numkern_cpus.hpp
                 include/numkern_checks.hpp include/numkern_split.hpp include/numkern_tuning.hpp include/numkern_batch.hpp include/numkern_workers.hpp
                 include/numkern_lanes.hpp include/numkern_delay_index_check.hpp
                 lib/libnumkern.so lib/libnumkern_batch.a lib/pkgconfig/numkern.pc
                 lib/cmake/numkern/numkernConfig.cmake lib/cmake/numkern/numkernConfigVersion.cmake)
  string(REPLACE "lib/" "" tail "${required}")
  if(NOT "${installed}" MATCHES "(^|;)(lib|lib64|lib/[^;/]+)/${tail}(;|$)" AND
     NOT "${installed}" MATCHES "(^|;)${required}(;|$)")
    message(FATAL_ERROR "not installed: ${required} (installed: ${installed})")
  endif()
endforeach()

execute_process(COMMAND ${CMAKE_CTEST_COMMAND}
    --build-and-test "${SOURCE_DIR}/tests/install_consumer" "${WORK_DIR}/consumer"
    --build-generator "${GENERATOR}"
    --build-options "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_BUILD_RPATH=${prefix}/lib"
    --test-command ${CMAKE_CTEST_COMMAND} --output-on-failure
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the find_package consumers failed to build or run")
endif()

find_program(PKG_CONFIG pkg-config)
if(PKG_CONFIG)
  file(GLOB_RECURSE pc "${prefix}/*/numkern.pc")
  get_filename_component(pc_dir "${pc}" DIRECTORY)
  set(ENV{PKG_CONFIG_PATH} "${pc_dir}")
  execute_process(COMMAND ${PKG_CONFIG} --cflags --libs numkern
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  string(REGEX MATCH "-I([^ ]+)" _ "${flags}")
  set(include_dir "${CMAKE_MATCH_1}")
  string(REGEX MATCH "-L([^ ]+)" _ "${flags}")
  set(lib_dir "${CMAKE_MATCH_1}")
  if(NOT rc EQUAL 0 OR NOT flags MATCHES "-lnumkern" OR NOT EXISTS "${include_dir}/numkern.h"
     OR NOT EXISTS "${lib_dir}/libnumkern.so")
    message(FATAL_ERROR "pkg-config gives '${flags}'")
  endif()
  message(STATUS "pkg-config: ${flags}")

  # Installed under /usr (staged with DESTDIR, as a package build does),
  # the system's include and library folders go without saying.
  set(stage "${WORK_DIR}/stage")
  execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${stage}
      ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix /usr
    RESULT_VARIABLE rc OUTPUT_QUIET)
  file(GLOB_RECURSE pc "${stage}/*/numkern.pc")
  get_filename_component(pc_dir "${pc}" DIRECTORY)
  set(ENV{PKG_CONFIG_PATH} "${pc_dir}")
  execute_process(COMMAND ${PKG_CONFIG} --cflags --libs numkern
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0 OR NOT flags STREQUAL "-lnumkern")
    message(FATAL_ERROR "pkg-config under /usr gives '${flags}', expected just -lnumkern")
  endif()
  message(STATUS "pkg-config under /usr: ${flags}")
endif()
