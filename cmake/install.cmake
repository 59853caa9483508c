# SPDX-License-Identifier: MIT
# cmake --install: the header, the library, a pkg-config file and a CMake package, and the
# sample host with its own header and pkg-config file; with WSUH_INSTALL_TOOLS the tools.
include(CMakePackageConfigHelpers)

install(TARGETS wssecurity-uh EXPORT wssecurity-uh-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/wssecurity-uh)
if(TARGET wssecurity-uh-sample-host)
  install(TARGETS wssecurity-uh-sample-host EXPORT wssecurity-uh-targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/wssecurity-uh)
endif()

set(WSUH_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/wssecurity-uh)
install(EXPORT wssecurity-uh-targets NAMESPACE wssecurity-uh:: DESTINATION ${WSUH_CMAKE_DIR})
configure_package_config_file(cmake/wssecurity-uh-config.cmake.in
  ${PROJECT_BINARY_DIR}/wssecurity-uh-config.cmake INSTALL_DESTINATION ${WSUH_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/wssecurity-uh-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/wssecurity-uh-config.cmake
  ${PROJECT_BINARY_DIR}/wssecurity-uh-config-version.cmake DESTINATION ${WSUH_CMAKE_DIR})

# The .pc files find the prefix from where they lie (${pcfiledir}), so that an install is
# used where it lands: under any --prefix given at install time, in a DESTDIR staging
# tree, or in a sysroot (pkg-config does not add PKG_CONFIG_SYSROOT_DIR to a path that
# already lies in it). Absolute install directories stay absolute.
set(pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(WSUH_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(WSUH_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH up "/prefix/${pc_dir}" "/prefix")
  string(REGEX REPLACE "/$" "" up "${up}")
  set(WSUH_PC_PREFIX "\${pcfiledir}/${up}")
  set(WSUH_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(WSUH_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}/wssecurity-uh")
else()
  set(WSUH_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}/wssecurity-uh")
endif()
configure_file(cmake/wssecurity-uh.pc.in ${PROJECT_BINARY_DIR}/wssecurity-uh.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/wssecurity-uh.pc DESTINATION ${pc_dir})
if(TARGET wssecurity-uh-sample-host)
  configure_file(cmake/wssecurity-uh-sample-host.pc.in
    ${PROJECT_BINARY_DIR}/wssecurity-uh-sample-host.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/wssecurity-uh-sample-host.pc DESTINATION ${pc_dir})
endif()

if(WSUH_INSTALL_TOOLS)
  foreach(tool wsuh userdist-sim onvif-host wsuh-host-check)
    if(TARGET ${tool})
      install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    endif()
  endforeach()
endif()
