# Compiler settings shared by the library, its tests and its benchmarks.

# Each multiply and each add rounded on its own: no contraction into fused
# multiply-add (GCC contracts by default outside ISO mode and on aarch64,
# clang within expressions), and none of the value-changing fast-math
# options, whatever the user put in CMAKE_CXX_FLAGS. Target options come
# after CMAKE_CXX_FLAGS on the command line, so these win.
function(numkern_exact_fp target)
  target_compile_options(${target} PRIVATE
    $<$<CXX_COMPILER_ID:GNU>:-fno-fast-math -ffp-contract=off>
    $<$<CXX_COMPILER_ID:Clang,AppleClang>:-fno-fast-math -ffp-contract=off>
    $<$<CXX_COMPILER_ID:IntelLLVM>:-fp-model=precise -ffp-contract=off>
    $<$<CXX_COMPILER_ID:MSVC>:/fp:precise>)
endfunction()

function(numkern_warnings target)
  target_compile_options(${target} PRIVATE
    $<$<CXX_COMPILER_ID:GNU,Clang,AppleClang>:-Wall -Wextra -Wconversion -Wshadow -Wpedantic>)
  if(NUMKERN_WERROR)
    target_compile_options(${target} PRIVATE
      $<$<CXX_COMPILER_ID:GNU,Clang,AppleClang>:-Werror>)
  endif()
endfunction()

function(numkern_sanitize target)
  if(NUMKERN_SANITIZE)
    target_compile_options(${target} PRIVATE
      -fsanitize=${NUMKERN_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=${NUMKERN_SANITIZE})
  endif()
endfunction()

# Everything that makes a target the numkern shared library: its header,
# the exactness flags, no C++ runtime, exactly three exported symbols and
# one file named libnumkern.so on every platform.
function(numkern_library_settings target)
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_compile_features(${target} PRIVATE cxx_std_17)
  target_compile_definitions(${target} PRIVATE NUMKERN_BUILDING)
  numkern_exact_fp(${target})
  numkern_warnings(${target})
  numkern_sanitize(${target})

  # The kernels need no C++ runtime: no exceptions, no RTTI, no static
  # initialisation, so the library needs nothing but the C library to load.
  target_compile_options(${target} PRIVATE
    $<$<CXX_COMPILER_ID:GNU,Clang,AppleClang>:-fno-exceptions -fno-rtti -fno-threadsafe-statics>)

  # The two vectorised kernels write their vectors out by hand. The
  # compiler's own vectoriser would only add alias-checked vector copies of
  # their scalar loops (the one-at-a-time g loop, the tails) and turn the
  # few address tests that every call makes into vector code with spills,
  # which costs small calls more than it could ever save.
  target_compile_options(${target} PRIVATE
    $<$<CXX_COMPILER_ID:GNU>:-fno-tree-vectorize>
    $<$<CXX_COMPILER_ID:Clang,AppleClang>:-fno-vectorize -fno-slp-vectorize>)

  # No version suffixes, and .so rather than .dylib on macOS.
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    OUTPUT_NAME numkern
    PREFIX "lib"
    SUFFIX ".so")

  # The exported names, from NUMKERN_KERNELS: a version script for ELF
  # linkers and an exported-symbols list for Apple's.
  set(globals "")
  set(apple_names "")
  set(kernels ${NUMKERN_KERNELS})
  list(SORT kernels)
  foreach(kernel IN LISTS kernels)
    string(APPEND globals "    ${kernel};\n")
    string(APPEND apple_names "_${kernel}\n")
  endforeach()
  set(NUMKERN_MAP_GLOBALS "${globals}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/numkern.map.in ${PROJECT_BINARY_DIR}/numkern.map @ONLY)
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/numkern.exports CONTENT "${apple_names}")
  if(APPLE)
    target_link_options(${target} PRIVATE
      "LINKER:-exported_symbols_list,${PROJECT_BINARY_DIR}/numkern.exports")
    set_target_properties(${target} PROPERTIES INSTALL_NAME_DIR "@rpath")
  elseif(UNIX)
    target_link_options(${target} PRIVATE
      "LINKER:--version-script=${PROJECT_BINARY_DIR}/numkern.map"
      "LINKER:--as-needed"
      "LINKER:-z,defs")
    set_property(TARGET ${target} APPEND PROPERTY
      LINK_DEPENDS "${PROJECT_BINARY_DIR}/numkern.map")
  endif()
endfunction()
