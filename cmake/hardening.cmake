# SPDX-License-Identifier: MIT
# The hardened build that ships (WSUH_HARDENING, on in the release presets and in the
# Debian package build): for the library, the sample host and the tools alike. Flags a
# distribution adds (dpkg-buildflags) come first on the command line, so where they name
# the same thing these win: _FORTIFY_SOURCE=3 over Debian's 2, for one.
if(NOT WSUH_HARDENING)
  return()
endif()

# Level 3 checks buffer sizes known only at run time too; glibc gives it to GCC 12 and
# clang 9 on, and treats 3 as 2 elsewhere with a warning.
if((CMAKE_C_COMPILER_ID STREQUAL "GNU" AND CMAKE_C_COMPILER_VERSION VERSION_GREATER_EQUAL 12)
   OR (CMAKE_C_COMPILER_ID STREQUAL "Clang" AND CMAKE_C_COMPILER_VERSION VERSION_GREATER_EQUAL 9))
  set(WSUH_FORTIFY_LEVEL 3)
else()
  set(WSUH_FORTIFY_LEVEL 2)
endif()

# _FORTIFY_SOURCE needs the optimizer; Debug builds get no fortification and no warning.
add_compile_options(
  -fstack-protector-strong
  -fstack-clash-protection
  -Wformat -Werror=format-security
  $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE>
  $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=${WSUH_FORTIFY_LEVEL}>)
# Control-flow protection of the target: CET's shadow stack and indirect-branch tracking on
# x86-64, pointer authentication and branch target identification on arm64. 32-bit ARM has
# neither.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  add_compile_options(-fcf-protection)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  add_compile_options(-mbranch-protection=standard)
endif()
# Relocations read-only after start-up, every symbol bound at start-up so the whole GOT is
# among them, and no executable stack.
add_link_options(LINKER:-z,relro LINKER:-z,now LINKER:-z,noexecstack)
# Position-independent executables (the tools), whatever the toolchain's default, so that
# address-space randomization moves them too.
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)
