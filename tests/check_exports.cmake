# SPDX-License-Identifier: MIT
# Compares the functions the shared library exports with the version script
# (and, given HEADER, with the functions the public header declares).
#   -DLIBRARY=FILE -DEXPECTED=MAP [-DHEADER=FILE] [-DAPI=MACRO] [-DFIXED_COUNT=N|OFF]
# API is the macro that marks a declaration exported in HEADER (VELMO_API);
# FIXED_COUNT the number of functions the interface is fixed at (17, those of
# libvelmo), OFF for a library whose version script alone says how many.
if(NOT DEFINED API)
  set(API VELMO_API)
endif()
if(NOT DEFINED FIXED_COUNT)
  set(FIXED_COUNT 17)
endif()
execute_process(COMMAND nm -D --defined-only ${LIBRARY} OUTPUT_VARIABLE nm_out
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${nm_out}")
set(exported "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-f]+ ([A-Za-z]) (.+)$")
    list(APPEND exported "${CMAKE_MATCH_1} ${CMAKE_MATCH_2}")
  endif()
endforeach()
list(SORT exported)

file(STRINGS ${EXPECTED} map_lines)
set(expected "")
foreach(line IN LISTS map_lines)
  if(line MATCHES "^[ \t]+([_a-z][_a-z0-9]*);")
    list(APPEND expected "T ${CMAKE_MATCH_1}")
  endif()
endforeach()
list(SORT expected)

if(NOT exported STREQUAL expected)
  message(FATAL_ERROR "exported symbols differ\n  exported: ${exported}\n  expected: ${expected}")
endif()

# With HEADER: the version script lists exactly the functions the public
# header declares, so that neither can grow alone.
if(DEFINED HEADER)
  file(READ ${HEADER} header_text)
  string(REGEX MATCHALL "\n${API}[^;(]*[ *]([_a-z][_a-z0-9]*)\\(" declarations "${header_text}")
  set(declared "")
  foreach(declaration IN LISTS declarations)
    string(REGEX MATCH "([_a-z][_a-z0-9]*)\\($" name "${declaration}")
    list(APPEND declared "T ${CMAKE_MATCH_1}")
  endforeach()
  list(SORT declared)
  if(NOT declared STREQUAL expected)
    message(FATAL_ERROR "the header and the version script differ\n  declared: ${declared}\n"
                        "  listed: ${expected}")
  endif()
endif()

# A fixed interface has exactly FIXED_COUNT functions.
list(LENGTH exported count)
if(FIXED_COUNT AND NOT count EQUAL FIXED_COUNT)
  message(FATAL_ERROR "${count} functions exported, the C interface has ${FIXED_COUNT}")
endif()
message(STATUS "${count} functions exported, as listed")
