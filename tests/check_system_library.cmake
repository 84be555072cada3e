# The Python package of a distribution that packages the library on its own
# (NUMKERN_PYTHON_SYSTEM_LIBRARY, beside NUMKERN_SOVERSION), installed with
# the library into a staging folder as a package build does: it holds no
# copy of the library and loads the libnumkern.so.SOVERSION that the
# dynamic loader finds, here the staged one, which LD_LIBRARY_PATH names;
# without it, importing the package says which file it looked for. Run as:
# cmake -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -DCXX=... -DVERSION=...
# -DSOVERSION=... -DPYTHON=... -P check_system_library.cmake
cmake_minimum_required(VERSION 3.21)  # if() compares quoted strings as strings
set(build "${WORK_DIR}/build")
set(stage "${WORK_DIR}/stage")
file(REMOVE_RECURSE "${WORK_DIR}")
execute_process(COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${build}" -G "${GENERATOR}"
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr
    -DPython3_EXECUTABLE=${PYTHON} -DNUMKERN_SOVERSION=ON -DNUMKERN_PYTHON_SYSTEM_LIBRARY=ON
    -DNUMKERN_BUILD_TESTS=OFF -DNUMKERN_BUILD_EXAMPLES=OFF -DNUMKERN_BUILD_PYTHON=ON
    -DNUMKERN_INSTALL_PYTHON=ON -DNUMKERN_PYTHON_INSTALL_DIR=lib/python3/dist-packages
  RESULT_VARIABLE rc OUTPUT_QUIET)
if(rc EQUAL 0)
  execute_process(COMMAND ${CMAKE_COMMAND} --build "${build}" --target numkern numkern_python
    RESULT_VARIABLE rc OUTPUT_QUIET)
endif()
if(rc EQUAL 0)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${stage}
      ${CMAKE_COMMAND} --install "${build}"
    RESULT_VARIABLE rc OUTPUT_QUIET)
endif()
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring, building or installing the system-library build failed")
endif()

file(GLOB_RECURSE real "${stage}/usr/*/libnumkern.so.${VERSION}")
get_filename_component(libdir "${real}" DIRECTORY)
set(package "${stage}/usr/lib/python3/dist-packages")
file(GLOB_RECURSE copies "${package}/numkern/*")
list(FILTER copies INCLUDE REGEX "libnumkern")
if(NOT real OR NOT EXISTS "${package}/numkern/_config.py" OR copies)
  message(FATAL_ERROR "staged library '${real}', copies in the installed package '${copies}'")
endif()

# With the staged library on the loader's path: the package's functions
# are that file's, found by its SONAME and named by its real path.
set(found [=[
import os, sys
import numkern
expected = os.path.realpath(sys.argv[1])
assert numkern.__file__.startswith(sys.argv[3]), numkern.__file__
assert numkern.default_library().path == expected, (numkern.default_library().path, expected)
assert numkern.load().path == expected, numkern.load().path
x = numkern.solve_tridiagonal([0, 1, 1, 1], [4, 4, 4, 4], [1, 1, 1, 0], [5, 6, 6, 5])
assert x.tolist() == [1.0, 1.0, 1.0, 1.0], x
]=])
# Without it: the import fails naming the SONAME (unless this machine has
# a libnumkern of its own, which then must be the one loaded).
set(missing [=[
import os, sys
try:
    import numkern
except OSError as exc:
    assert type(exc).__name__ == "LibraryNotFoundError", repr(exc)
    assert "libnumkern.so." + sys.argv[2] in str(exc), str(exc)
else:
    assert not numkern.default_library().path.startswith(sys.argv[1])
]=])
foreach(case found missing)
  if(case STREQUAL "found")
    set(loader_path "LD_LIBRARY_PATH=${libdir}")
  else()
    set(loader_path "--unset=LD_LIBRARY_PATH")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${loader_path}
      "PYTHONPATH=${package}" PYTHONDONTWRITEBYTECODE=1
      ${PYTHON} -c "${${case}}" "${real}" "${SOVERSION}" "${package}"
    WORKING_DIRECTORY "${WORK_DIR}"
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the system-library package, library ${case}: failed")
  endif()
endforeach()
message(STATUS "system-library package: no copy, loads ${real} through its SONAME")
