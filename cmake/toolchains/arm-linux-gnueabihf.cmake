# SPDX-License-Identifier: MIT
# 32-bit ARM hard-float (Debian armhf: ARMv7-A, Thumb-2, VFPv3-D16).
# A device's own CPU flags go in CMAKE_C_FLAGS / CMAKE_CXX_FLAGS, e.g. -mcpu=cortex-a7.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(WSUH_TRIPLET arm-linux-gnueabihf)
set(WSUH_QEMU_NAMES qemu-arm-static qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
