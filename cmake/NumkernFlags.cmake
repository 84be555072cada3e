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
