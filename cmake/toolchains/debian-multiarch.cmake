# SPDX-License-Identifier: MIT
# Shared by the toolchain files beside it: Debian's cross compiler for WSUH_TRIPLET, the
# target's libraries from Debian's multiarch archive (dpkg --add-architecture), and
# qemu-user to run what the build makes. tools/install-cross-deps.sh installs all of it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${WSUH_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${WSUH_TRIPLET}-g++)

# Multiarch keeps the target's libraries, CMake packages and .pc files in the triplet's
# own folders under /usr, so no sysroot: searching the triplet's folders is enough. With
# -DCMAKE_SYSROOT (a device's sysroot, as Yocto and Buildroot build one) pkg-config
# searches the sysroot instead and maps the paths it hands out into it.
set(CMAKE_LIBRARY_ARCHITECTURE ${WSUH_TRIPLET})
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${WSUH_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
if(CMAKE_SYSROOT)
  set(ENV{PKG_CONFIG_LIBDIR} "${CMAKE_SYSROOT}/usr/lib/pkgconfig:${CMAKE_SYSROOT}/usr/lib/${WSUH_TRIPLET}/pkgconfig:${CMAKE_SYSROOT}/usr/share/pkgconfig")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "${CMAKE_SYSROOT}")
endif()

# No -L /usr/<triplet>: at run time the C and C++ runtime come from the multiarch archive
# like GLib (libc6, libstdc++6 of the target), the build GLib was made against. The cross
# toolchain's copy there is for linking; with it, forked children crash under qemu 7.2.
# So qemu alone runs a test, and the kernel runs the programs a test starts the same way
# through binfmt_misc.
find_program(WSUH_QEMU NAMES ${WSUH_QEMU_NAMES} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${WSUH_QEMU})
# How the emulator hands VAR=VALUE to the emulated program alone (tests/CMakeLists.txt).
set(WSUH_EMULATOR_ENV_OPTION -E)
