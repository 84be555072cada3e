# A distribution's build: prefix /usr and NUMKERN_SOVERSION, installed into
# a staging folder with DESTDIR as a package build does. The library file is
# libnumkern.so.VERSION, reached through libnumkern.so.SOVERSION (its
# SONAME, for the run-time package) and libnumkern.so (for the development
# package), and still exports exactly the kernels KERNELS names. Run as:
# cmake -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -DCXX=... -DVERSION=...
# -DSOVERSION=... -DKERNELS=a,b,c -DNM=... -DREADELF=... -P check_soversion.cmake
set(stage "${WORK_DIR}/stage")
file(REMOVE_RECURSE "${WORK_DIR}")
execute_process(COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${WORK_DIR}/build" -G "${GENERATOR}"
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr
    -DNUMKERN_SOVERSION=ON -DNUMKERN_BUILD_TESTS=OFF -DNUMKERN_BUILD_EXAMPLES=OFF
    -DNUMKERN_BUILD_PYTHON=OFF
  RESULT_VARIABLE rc OUTPUT_QUIET)
if(rc EQUAL 0)
  execute_process(COMMAND ${CMAKE_COMMAND} --build "${WORK_DIR}/build" --target numkern numkern_batch
    RESULT_VARIABLE rc OUTPUT_QUIET)
endif()
if(rc EQUAL 0)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${stage}
      ${CMAKE_COMMAND} --install "${WORK_DIR}/build"
    RESULT_VARIABLE rc OUTPUT_QUIET)
endif()
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring, building or installing with NUMKERN_SOVERSION=ON failed")
endif()

file(GLOB_RECURSE real "${stage}/usr/*/libnumkern.so.${VERSION}")
if(NOT real OR IS_SYMLINK "${real}")
  message(FATAL_ERROR "no library file libnumkern.so.${VERSION} under ${stage}/usr")
endif()
get_filename_component(libdir "${real}" DIRECTORY)
foreach(link_and_target "libnumkern.so.${SOVERSION}=libnumkern.so.${VERSION}"
                        "libnumkern.so=libnumkern.so.${SOVERSION}")
  string(REPLACE "=" ";" link_and_target "${link_and_target}")
  list(GET link_and_target 0 link)
  list(GET link_and_target 1 target)
  set(points_to "")
  if(IS_SYMLINK "${libdir}/${link}")
    file(READ_SYMLINK "${libdir}/${link}" points_to)
  endif()
  if(NOT points_to STREQUAL target)
    message(FATAL_ERROR "${link} should be a link to ${target}, is '${points_to}'")
  endif()
endforeach()

execute_process(COMMAND ${CMAKE_COMMAND} -DLIBRARY=${real} -DKERNELS=${KERNELS}
    -DNM=${NM} -DREADELF=${READELF}
    -DVERSION=${VERSION} -DSOVERSION=${SOVERSION}
    -P ${CMAKE_CURRENT_LIST_DIR}/check_library.cmake
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the versioned library fails the export and SONAME checks")
endif()
