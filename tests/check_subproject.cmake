# numkern as a subproject (tests/subproject add_subdirectory()s it) leaves
# the parent alone: an empty build type stays empty, nothing is installed,
# and the parent's C++ program of numkern.hpp builds and runs. Run as:
# cmake -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -DCXX=... -P check_subproject.cmake
set(build "${WORK_DIR}/build")
file(REMOVE_RECURSE "${WORK_DIR}")
execute_process(COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}/tests/subproject" -B "${build}"
    -G "${GENERATOR}" -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=
    -DNUMKERN_SOURCE_DIR=${SOURCE_DIR}
  RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the parent project failed to configure")
endif()

file(READ "${build}/build_type.txt" build_type)
file(STRINGS "${build}/CMakeCache.txt" cached REGEX "^CMAKE_BUILD_TYPE:")
if(NOT build_type STREQUAL "" OR NOT cached MATCHES "^CMAKE_BUILD_TYPE:[A-Z]+=$")
  message(FATAL_ERROR "numkern changed the parent's empty build type: "
                      "'${build_type}', cached '${cached}'")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} --build "${build}" RESULT_VARIABLE rc OUTPUT_QUIET)
if(rc EQUAL 0)
  execute_process(COMMAND "${build}/consumer_cpp" RESULT_VARIABLE rc)
endif()
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the parent's program of numkern.hpp failed to build or run")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} --install "${build}" --prefix "${WORK_DIR}/prefix"
  RESULT_VARIABLE rc OUTPUT_QUIET)
file(GLOB_RECURSE installed "${WORK_DIR}/prefix/*")
if(NOT rc EQUAL 0 OR installed)
  message(FATAL_ERROR "installing the parent installed '${installed}' (exit code ${rc}); "
                      "a subproject installs nothing unless NUMKERN_INSTALL is on")
endif()
message(STATUS "subproject: build type left empty, nothing installed, numkern.hpp consumer ran")
