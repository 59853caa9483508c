# SPDX-License-Identifier: MIT
# Finishes Doxygen's section-3 pages in MAN_DIR the way a C library's pages read:
#  - a page for each public name: Doxygen's link pages (MAN_LINKS) of functions, macros,
#    enumerations and types stay, each sourcing its family's page; those of record fields
#    ("level", "password", ...) go, since such names would shadow other pages;
#  - each page's NAME line lists the names it documents (whatis and man -k find them);
#  - each page's SYNOPSIS opens with the #include and the pkg-config module a program uses.
# Usage: cmake -DMAN_DIR=.../man3 -P man3_pages.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT IS_DIRECTORY "${MAN_DIR}")
  message(FATAL_ERROR "man3_pages: no directory ${MAN_DIR}")
endif()
file(GLOB pages RELATIVE "${MAN_DIR}" "${MAN_DIR}/*.3")

set(link_pages "")
set(real_pages "")
foreach(page IN LISTS pages)
  file(READ "${MAN_DIR}/${page}" text)
  if(text MATCHES "^\\.so man3/([^\n]+)\\.3\n?$")
    list(APPEND link_pages ${page})
    set("target_of_${page}" "${CMAKE_MATCH_1}")
  else()
    list(APPEND real_pages ${page})
  endif()
endforeach()

# A record's page lists its fields; a link to such a page is a field's.
foreach(link IN LISTS link_pages)
  set(target "${target_of_${link}}")
  file(READ "${MAN_DIR}/${target}.3" text)
  if(text MATCHES "\\.SS \"Data Fields\"")
    file(REMOVE "${MAN_DIR}/${link}")
  else()
    string(REGEX REPLACE "\\.3$" "" name "${link}")
    list(APPEND "names_of_${target}" "${name}")
  endif()
endforeach()

# The header a page's names come from, and the module that compiles and links them.
function(include_of page header module)
  set(own "")
  set(pc wssecurity-uh)
  if(page MATCHES "^(.*\\.h)\\.3$")
    set(own "${CMAKE_MATCH_1}")
  endif()
  if(own STREQUAL "wsd_host.h")
    set(header "${own}" PARENT_SCOPE)
  elseif(own STREQUAL "wsuh_sample_host.h")
    set(header "${own}" PARENT_SCOPE)
    set(pc wssecurity-uh-sample-host)
  else()
    set(header wssecurity_uh.h PARENT_SCOPE)
  endif()
  set(${module} "${pc}" PARENT_SCOPE)
endfunction()

# roff for a text in the constant-width font.
function(roff_code text output)
  string(REPLACE "-" "\\-" text "${text}")
  string(REPLACE "." "\\&." text "${text}")
  set(${output} "\\fC${text}\\fP" PARENT_SCOPE)
endfunction()

foreach(page IN LISTS real_pages)
  file(READ "${MAN_DIR}/${page}" text)
  string(REGEX REPLACE "\\.3$" "" own_name "${page}")
  # NAME: the page's own name and those of its link pages, then its title alone (Doxygen
  # adds the brief description as a paragraph of its own there).
  if(NOT text MATCHES "\n\\.SH NAME\n[^\n]* \\\\- ([^\n]*)\n")
    message(FATAL_ERROR "man3_pages: ${page} has no NAME line")
  endif()
  string(STRIP "${CMAKE_MATCH_1}" title)
  set(names "${own_name}")
  set(others "${names_of_${own_name}}")
  list(SORT others)
  list(REMOVE_ITEM others "${own_name}")
  list(PREPEND others "${own_name}")
  list(JOIN others ", " names)
  string(FIND "${text}" "\n.SH NAME\n" name_at)
  string(FIND "${text}" "\n.SH SYNOPSIS\n" synopsis_at)
  if(name_at LESS 0 OR synopsis_at LESS name_at)
    message(FATAL_ERROR "man3_pages: ${page} has no NAME section before its SYNOPSIS")
  endif()
  string(SUBSTRING "${text}" 0 ${name_at} before)
  string(SUBSTRING "${text}" ${synopsis_at} -1 after)
  set(text "${before}\n.SH NAME\n${names} \\- ${title}${after}")
  # SYNOPSIS: how a program gets at these names, unless the page says so already.
  if(NOT text MATCHES "#include")
    include_of("${page}" header module)
    roff_code("#include <${header}>" include_line)
    roff_code("pkg-config --cflags --libs ${module}" pkg_line)
    string(REPLACE "\n.SH SYNOPSIS\n.br\n.PP\n" "\n.SH SYNOPSIS\n.br\n.PP\n${include_line}\n.br\n${pkg_line}\n.PP\n"
      text "${text}")
  endif()
  file(WRITE "${MAN_DIR}/${page}" "${text}")
endforeach()
