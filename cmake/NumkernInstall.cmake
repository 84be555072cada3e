# Install: library, header, CMake package (numkern::numkern) and numkern.pc.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(NUMKERN_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/numkern")

install(TARGETS numkern EXPORT numkernTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES include/numkern.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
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

# pkg-config wants absolute paths or paths relative to ${prefix}.
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(NUMKERN_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(NUMKERN_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(cmake/numkern.pc.in ${PROJECT_BINARY_DIR}/numkern.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/numkern.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
