# Compares the functions the shared library exports with the version script
# (and, given HEADER, with the functions the public header declares).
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
  string(REGEX MATCHALL "\nVELMO_API[^;(]*[ *]([_a-z][_a-z0-9]*)\\(" declarations "${header_text}")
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

# The C interface is fixed at these many functions.
set(fixed_count 17)
list(LENGTH exported count)
if(NOT count EQUAL fixed_count)
  message(FATAL_ERROR "${count} functions exported, the C interface has ${fixed_count}")
endif()
message(STATUS "${count} functions exported, as listed")
