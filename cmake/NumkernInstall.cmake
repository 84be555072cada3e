# Install: the library, numkern::batch, their headers, the CMake package
# (numkern::numkern, numkern::batch) and numkern.pc.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(NUMKERN_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/numkern")

install(TARGETS numkern numkern_batch EXPORT numkernTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES include/numkern.h include/numkern.hpp include/numkern_rows.hpp
  include/numkern_pool.hpp include/numkern_cpus.hpp include/numkern_checks.hpp include/numkern_split.hpp
  include/numkern_tuning.hpp include/numkern_batch.hpp include/numkern_workers.hpp
  batch/numkern_lanes.hpp batch/numkern_factor.hpp batch/numkern_delay_index_check.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT numkernTargets NAMESPACE numkern:: DESTINATION ${NUMKERN_CMAKE_DIR})

configure_package_config_file(cmake/numkernConfig.cmake.in
  ${PROJECT_BINARY_DIR}/numkernConfig.cmake
  INSTALL_DESTINATION ${NUMKERN_CMAKE_DIR})
# find_package(numkern X.Y) accepts any later version of major version X:
# within one, the three functions and their results stay as they are.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/numkernConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/numkernConfig.cmake
  ${PROJECT_BINARY_DIR}/numkernConfigVersion.cmake
  DESTINATION ${NUMKERN_CMAKE_DIR})

# numkern.pc, in one of two forms chosen when installing (so that
# `cmake --install --prefix` chooses too). Under /usr, plain paths: pkg-config
# leaves out the system's own -I and -L, and gives just -lnumkern. Anywhere
# else, paths relative to the file's own folder, so that the installed tree
# may be moved.
set(NUMKERN_PC_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
foreach(form usr relocatable)
  if(form STREQUAL "usr")
    set(NUMKERN_PC_PREFIX "/usr")
  elseif(IS_ABSOLUTE "${NUMKERN_PC_DIR}")
    set(NUMKERN_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  else()
    file(RELATIVE_PATH numkern_pc_up "/root/${NUMKERN_PC_DIR}" "/root")
    string(REGEX REPLACE "/$" "" numkern_pc_up "${numkern_pc_up}")
    set(NUMKERN_PC_PREFIX "\${pcfiledir}/${numkern_pc_up}")
  endif()
  foreach(dir LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
      set(NUMKERN_PC_${dir} "${CMAKE_INSTALL_${dir}}")
    else()
      set(NUMKERN_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
    endif()
  endforeach()
  configure_file(cmake/numkern.pc.in ${PROJECT_BINARY_DIR}/pkgconfig-${form}/numkern.pc @ONLY)
endforeach()
install(CODE "set(numkern_pc_built \"${PROJECT_BINARY_DIR}\")
set(numkern_pc_dir \"${NUMKERN_PC_DIR}\")")
install(CODE [[
  if(CMAKE_INSTALL_PREFIX MATCHES "^/usr/?$")
    set(numkern_pc_form usr)
  else()
    set(numkern_pc_form relocatable)
  endif()
  if(NOT IS_ABSOLUTE "${numkern_pc_dir}")
    set(numkern_pc_dir "${CMAKE_INSTALL_PREFIX}/${numkern_pc_dir}")
  endif()
  file(INSTALL "${numkern_pc_built}/pkgconfig-${numkern_pc_form}/numkern.pc"
       DESTINATION "${numkern_pc_dir}")
]])
