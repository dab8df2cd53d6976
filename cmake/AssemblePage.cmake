# Assembles a page from its parts:
#   cmake -DIN=<dir>/<page>.html -DOUT=<file> -P AssemblePage.cmake
#
# The rule (tests/e2e/assemble-page.js follows the same one, byte for byte):
# a line of <page>.html that reads exactly
#   <!-- @include NAME -->
# (NAME: letters, digits, '.', '_', '-'; a file next to <page>.html) is
# replaced, newline included, by the bytes of NAME, which must end with a
# newline. Every other byte is copied as is; included files are not searched
# for markers. "<!-- @include " anywhere else, a missing part or a part without
# a final newline stops the build.
cmake_minimum_required(VERSION 3.22)

if(NOT IN OR NOT OUT)
  message(FATAL_ERROR "usage: cmake -DIN=<page.html> -DOUT=<file> -P AssemblePage.cmake")
endif()

file(READ "${IN}" rest)
get_filename_component(dir "${IN}" DIRECTORY)
set(marker "<!-- @include ")
set(page "")
while(TRUE)
  string(FIND "${rest}" "${marker}" at)
  if(at EQUAL -1)
    break()
  endif()
  if(at GREATER 0)
    math(EXPR before "${at} - 1")
    string(SUBSTRING "${rest}" ${before} 1 c)
    if(NOT "${c}" STREQUAL "\n")
      message(FATAL_ERROR "${IN}: an include marker that does not start a line")
    endif()
  endif()
  string(SUBSTRING "${rest}" 0 ${at} head)
  string(APPEND page "${head}")
  string(SUBSTRING "${rest}" ${at} -1 rest)
  string(FIND "${rest}" "\n" eol)
  if(eol EQUAL -1)
    message(FATAL_ERROR "${IN}: an include marker on a line without a newline")
  endif()
  string(SUBSTRING "${rest}" 0 ${eol} line)
  if(NOT "${line}" MATCHES "^<!-- @include ([A-Za-z0-9._-]+) -->$")
    message(FATAL_ERROR "${IN}: not an include line: ${line}")
  endif()
  set(part "${dir}/${CMAKE_MATCH_1}")
  if(NOT EXISTS "${part}" OR IS_DIRECTORY "${part}")
    message(FATAL_ERROR "${IN}: no part ${CMAKE_MATCH_1}")
  endif()
  file(READ "${part}" body)
  string(LENGTH "${body}" n)
  set(last "")
  if(n GREATER 0)
    math(EXPR n "${n} - 1")
    string(SUBSTRING "${body}" ${n} 1 last)
  endif()
  if(NOT "${last}" STREQUAL "\n")
    message(FATAL_ERROR "${part}: does not end with a newline")
  endif()
  string(APPEND page "${body}")
  math(EXPR eol "${eol} + 1")
  string(SUBSTRING "${rest}" ${eol} -1 rest)
endwhile()
string(APPEND page "${rest}")
file(WRITE "${OUT}" "${page}")
