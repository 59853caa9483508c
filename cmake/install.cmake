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

# The .pc files name the prefix that the install is made for, plainly ("prefix=/usr",
# "includedir=${prefix}/include/wssecurity-uh"): the one at install time, so that
# `cmake --install --prefix DIR` gives DIR. A DESTDIR staging tree or a sysroot is found
# the way pkg-config finds any other library's there, through PKG_CONFIG_SYSROOT_DIR.
# Absolute install directories stay absolute.
set(pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(WSUH_PC_PREFIX "@WSUH_INSTALL_PREFIX@")
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(WSUH_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
  set(pc_destination "${pc_dir}")
else()
  set(WSUH_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(pc_destination "\${CMAKE_INSTALL_PREFIX}/${pc_dir}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(WSUH_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}/wssecurity-uh")
else()
  set(WSUH_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}/wssecurity-uh")
endif()
set(pc_files wssecurity-uh)
if(TARGET wssecurity-uh-sample-host)
  list(APPEND pc_files wssecurity-uh-sample-host)
endif()
foreach(pc IN LISTS pc_files)
  # Everything but the prefix now; the prefix once the install knows it.
  configure_file(cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc.at-install @ONLY)
  # A directory of each install's own: installs of one build may run side by side.
  install(CODE "
    set(WSUH_INSTALL_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    string(RANDOM LENGTH 12 pc_scratch)
    set(pc_scratch \"${PROJECT_BINARY_DIR}/pc-install-\${pc_scratch}\")
    configure_file(\"${PROJECT_BINARY_DIR}/${pc}.pc.at-install\" \"\${pc_scratch}/${pc}.pc\" @ONLY)
    file(INSTALL DESTINATION \"${pc_destination}\" TYPE FILE FILES \"\${pc_scratch}/${pc}.pc\")
    file(REMOVE_RECURSE \"\${pc_scratch}\")")
endforeach()

if(WSUH_INSTALL_TOOLS)
  foreach(tool wsuh onvif-host wsuh-host-check)
    if(TARGET ${tool})
      install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    endif()
  endforeach()
  # wsuh's helper, where wsuh looks for it.
  install(TARGETS userdist-sim RUNTIME DESTINATION ${WSUH_INSTALL_HELPERDIR})
endif()
