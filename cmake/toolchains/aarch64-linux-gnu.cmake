# SPDX-License-Identifier: MIT
# 64-bit ARM (Debian arm64: ARMv8-A).
# A device's own CPU flags go in CMAKE_C_FLAGS / CMAKE_CXX_FLAGS, e.g. -mcpu=cortex-a53.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(WSUH_TRIPLET aarch64-linux-gnu)
set(WSUH_QEMU_NAMES qemu-aarch64-static qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
