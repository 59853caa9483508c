# cmake --install: the header, the library, a pkg-config file and a CMake package.
include(CMakePackageConfigHelpers)

install(TARGETS wssecurity-uh EXPORT wssecurity-uh-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/wssecurity-uh)

set(WSUH_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/wssecurity-uh)
install(EXPORT wssecurity-uh-targets NAMESPACE wssecurity-uh:: DESTINATION ${WSUH_CMAKE_DIR})
configure_package_config_file(cmake/wssecurity-uh-config.cmake.in
  ${PROJECT_BINARY_DIR}/wssecurity-uh-config.cmake INSTALL_DESTINATION ${WSUH_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/wssecurity-uh-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/wssecurity-uh-config.cmake
  ${PROJECT_BINARY_DIR}/wssecurity-uh-config-version.cmake DESTINATION ${WSUH_CMAKE_DIR})

configure_file(cmake/wssecurity-uh.pc.in ${PROJECT_BINARY_DIR}/wssecurity-uh.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/wssecurity-uh.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
