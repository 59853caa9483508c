# SPDX-License-Identifier: MIT
# The shared library needs nothing at run time but GLib's libraries and the C library. A
# C++ runtime showing up here means some library code reached into libstdc++.
execute_process(COMMAND ${READELF} -d ${LIBRARY} OUTPUT_VARIABLE text RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]*\\]" entries "${text}")
# A sanitizer build links its own runtime as well. With the stack protector on 32- and 64-bit
# ARM the canary __stack_chk_guard lives in the dynamic loader, which every process has.
set(allowed "^(lib(glib|gobject|gio|gmodule)-2\\.0\\.so\\.0|libc\\.so\\.6|lib(a|l|t|ub)san\\.so\\.[0-9]+|ld-linux-(armhf|aarch64)\\.so\\.[0-9]+)$")
set(needed "")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE ".*\\[(.*)\\]$" "\\1" name "${entry}")
  list(APPEND needed ${name})
  if(NOT name MATCHES "${allowed}")
    set(unexpected TRUE)
  endif()
endforeach()
if(unexpected OR NOT needed)
  message(FATAL_ERROR "${LIBRARY} needs ${needed}: only GLib's libraries, libc and the dynamic loader are allowed")
endif()
message(STATUS "${LIBRARY} needs ${needed}")
