# Install: library, header, CMake package (numkern::numkern) and numkern.pc.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(NUMKERN_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/numkern")

install(TARGETS numkern EXPORT numkernTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES include/numkern.h include/numkern.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT numkernTargets NAMESPACE numkern:: DESTINATION ${NUMKERN_CMAKE_DIR})

configure_package_config_file(cmake/numkernConfig.cmake.in
  ${PROJECT_BINARY_DIR}/numkernConfig.cmake
  INSTALL_DESTINATION ${NUMKERN_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/numkernConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/numkernConfig.cmake
  ${PROJECT_BINARY_DIR}/numkernConfigVersion.cmake
  DESTINATION ${NUMKERN_CMAKE_DIR})

# A relocatable numkern.pc: paths relative to the file's own folder, so the
# installed tree may be moved or installed with --prefix.
set(NUMKERN_PC_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
if(IS_ABSOLUTE "${NUMKERN_PC_DIR}")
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
configure_file(cmake/numkern.pc.in ${PROJECT_BINARY_DIR}/numkern.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/numkern.pc
  DESTINATION ${NUMKERN_PC_DIR})
