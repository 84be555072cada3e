# numkern as a subproject (tests/subproject add_subdirectory()s it) leaves
# the parent alone: an empty build type stays empty, nothing is installed,
# and the parent's C++ program of numkern.hpp builds and runs. With that
# empty build type the library's own sources still compile with the release
# build's options (and the exactness options), the parent's with neither;
# a parent's Debug build compiles them as Debug. Run as:
# cmake -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -DCXX=... -P check_subproject.cmake
cmake_minimum_required(VERSION 3.21)  # string(JSON)
set(build "${WORK_DIR}/build")
file(REMOVE_RECURSE "${WORK_DIR}")

# Configures the parent in DIR with BUILD_TYPE and sets <prefix>_kernel,
# <prefix>_parent to the compile commands of a kernel source and of the
# parent's program, and <prefix>_release to the release build's options.
function(configure_parent dir build_type prefix)
  execute_process(COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}/tests/subproject" -B "${dir}"
      -G "${GENERATOR}" -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=${build_type}
      -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DNUMKERN_SOURCE_DIR=${SOURCE_DIR}
    RESULT_VARIABLE rc OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the parent project failed to configure (build type '${build_type}')")
  endif()
  file(READ "${dir}/compile_commands.json" commands)
  string(JSON count LENGTH "${commands}")
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON file GET "${commands}" ${i} file)
    string(JSON command GET "${commands}" ${i} command)
    if(file MATCHES "/src/tridiagonal\\.cpp$")
      set(${prefix}_kernel " ${command} " PARENT_SCOPE)
    elseif(file MATCHES "/install_consumer/main\\.cpp$")
      set(${prefix}_parent " ${command} " PARENT_SCOPE)
    endif()
  endforeach()
  file(STRINGS "${dir}/CMakeCache.txt" release REGEX "^CMAKE_CXX_FLAGS_RELEASE:")
  string(REGEX REPLACE "^[^=]*=" "" release "${release}")
  separate_arguments(release NATIVE_COMMAND "${release}")
  set(${prefix}_release "${release}" PARENT_SCOPE)
endfunction()

configure_parent("${build}" "" empty)
if(NOT empty_kernel OR NOT empty_parent OR NOT empty_release)
  message(FATAL_ERROR "no compile command for the kernel or the parent's program, "
                      "or no release options")
endif()
foreach(option IN LISTS empty_release ITEMS -ffp-contract=off)
  if(NOT empty_kernel MATCHES " ${option} ")
    message(FATAL_ERROR "with an empty build type the kernels compile without ${option}: "
                        "${empty_kernel}")
  endif()
endforeach()
foreach(option IN LISTS empty_release)
  if(empty_parent MATCHES " ${option} ")
    message(FATAL_ERROR "numkern gave the parent's program ${option}: ${empty_parent}")
  endif()
endforeach()
configure_parent("${WORK_DIR}/debug" Debug debug)
list(GET debug_release 0 optimisation)
if(NOT debug_kernel MATCHES " -g " OR debug_kernel MATCHES " ${optimisation} ")
  message(FATAL_ERROR "a Debug parent's kernels are not compiled as Debug: ${debug_kernel}")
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
message(STATUS "subproject: build type left empty, the kernels optimised as in a release "
               "build, nothing installed, numkern.hpp consumer ran")
