# SPDX-License-Identifier: MIT
# Sanitizer and fuzzing builds. WSUH_SANITIZER is "address" (AddressSanitizer with leak
# checking, plus UndefinedBehaviorSanitizer) or "thread" (ThreadSanitizer); it applies to
# every target of the build. WSUH_BUILD_FUZZ adds the libFuzzer targets and needs clang.
#
# For the tests this sets WSUH_SANITIZER_ENVIRONMENT (VAR=VALUE items that every test
# run and test discovery gets) and WSUH_SANITIZER_RUNTIME (the runtime library that must
# come first in any LD_PRELOAD a test sets).
set(WSUH_SANITIZER "" CACHE STRING "Sanitizer for the whole build: address, thread or empty")
set_property(CACHE WSUH_SANITIZER PROPERTY STRINGS "" address thread)
option(WSUH_BUILD_FUZZ "Build the libFuzzer targets (clang only)" OFF)

set(WSUH_SANITIZER_ENVIRONMENT "")
set(WSUH_SANITIZER_RUNTIME "")

if(WSUH_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_C_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "WSUH_BUILD_FUZZ needs clang (use the fuzz preset)")
  endif()
  if(WSUH_SANITIZER STREQUAL "")
    set(WSUH_SANITIZER address)
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(WSUH_SANITIZER STREQUAL "address")
  set(flags -fsanitize=address,undefined -fno-sanitize-recover=all)
  set(runtime libasan.so)
  # Leaks are checked at exit. GLib 2.74 still has its slice allocator, which would hide
  # its blocks from both ASan and LSan.
  list(APPEND WSUH_SANITIZER_ENVIRONMENT
    "ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1"
    "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1"
    "G_SLICE=always-malloc")
elseif(WSUH_SANITIZER STREQUAL "thread")
  set(flags -fsanitize=thread)
  set(runtime libtsan.so)
  list(APPEND WSUH_SANITIZER_ENVIRONMENT
    "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan-glib.supp"
    "G_SLICE=always-malloc")
elseif(NOT WSUH_SANITIZER STREQUAL "")
  message(FATAL_ERROR "WSUH_SANITIZER must be address, thread or empty, not '${WSUH_SANITIZER}'")
endif()

if(NOT WSUH_SANITIZER STREQUAL "")
  add_compile_options(${flags} -fno-omit-frame-pointer)
  add_link_options(${flags})
  # g++ links the sanitizer runtime dynamically; clang links it into each executable.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime}
      OUTPUT_VARIABLE WSUH_SANITIZER_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
endif()
