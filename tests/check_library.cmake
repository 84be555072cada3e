# The shared library exports exactly the kernels KERNELS names (the
# project's NUMKERN_KERNELS, comma-separated) and needs nothing but the C
# library at load time; it is libnumkern.so with no SONAME version, or,
# built with NUMKERN_SOVERSION, libnumkern.so.VERSION with the SONAME
# libnumkern.so.SOVERSION. Run as: cmake -DLIBRARY=... -DKERNELS=a,b,c
# -DNM=... -DREADELF=... [-DVERSION=... -DSOVERSION=...] -P check_library.cmake
get_filename_component(name "${LIBRARY}" NAME)
set(versioned OFF)
if(NOT "${SOVERSION}" STREQUAL "")  # 0 is a version, not false
  set(versioned ON)
endif()
if(versioned)
  set(expected_name "libnumkern.so.${VERSION}")
else()
  set(expected_name "libnumkern.so")
endif()
if(NOT name STREQUAL expected_name)
  message(FATAL_ERROR "library file is '${name}', expected '${expected_name}'")
endif()

execute_process(COMMAND ${NM} -D --defined-only "${LIBRARY}"
  OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(names "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^.* " "" symbol "${line}")
  list(APPEND names "${symbol}")
endforeach()
list(SORT names)
string(REPLACE "," ";" expected "${KERNELS}")
list(SORT expected)
if(expected STREQUAL "" OR NOT names STREQUAL expected)
  message(FATAL_ERROR "exported symbols are '${names}', expected exactly '${expected}'")
endif()

execute_process(COMMAND ${READELF} -d "${LIBRARY}"
  OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "Shared library: \\[[^]]+\\]" needed "${dynamic}")
string(REGEX REPLACE "Shared library: \\[([^]]+)\\]" "\\1" needed "${needed}")
if(SANITIZED)
  # A sanitizer build needs its runtime instead, which brings the C library.
  list(FILTER needed EXCLUDE REGEX "^lib(a|ub|t|l)san\\.so")
  if(needed STREQUAL "")
    set(needed "libc.so.6")
  endif()
endif()
if(NOT needed STREQUAL "libc.so.6")
  message(FATAL_ERROR "NEEDED entries are '${needed}', expected only libc.so.6")
endif()
string(REGEX MATCH "\\(SONAME\\)[^\n]*\\[([^]]+)\\]" _ "${dynamic}")
set(soname "${CMAKE_MATCH_1}")
if(versioned AND NOT soname STREQUAL "libnumkern.so.${SOVERSION}")
  message(FATAL_ERROR "SONAME is '${soname}', expected 'libnumkern.so.${SOVERSION}'")
elseif(NOT versioned AND soname MATCHES "\\.so\\.")
  message(FATAL_ERROR "the library carries a versioned SONAME '${soname}'")
endif()
message(STATUS "${name}: exports ${names}; needs ${needed}")
