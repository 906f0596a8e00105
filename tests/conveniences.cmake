# SPDX-License-Identifier: MIT
# What velmo.h and velmo.hpp add beside the library's functions (the ABI keeps
# its 17): version macros and status texts from C, the C++ conveniences
# against the virtual device, and the time-outs that must not compile.
add_executable(c_conveniences_test c_conveniences_test.c)
target_compile_options(c_conveniences_test PRIVATE -std=c99 -Wall -Wextra -Werror -pedantic)
target_compile_definitions(c_conveniences_test PRIVATE VELMO_PROJECT_VERSION="${PROJECT_VERSION}")
target_include_directories(c_conveniences_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(c_conveniences_test PRIVATE velmo)
add_test(NAME c_conveniences_test COMMAND c_conveniences_test)

velmo_test(conveniences_test conveniences_test.cpp)
target_link_libraries(conveniences_test PRIVATE velmo_peer)

set(refusals
  "0:compiles"
  "1:timeout_above_255_tenths_or_negative"
  "2:timeout_above_255_tenths_or_negative"
  "3:timeout_above_255_tenths_or_negative"
  "4:timeout_not_a_whole_number_of_tenths"
  "5:not a constant expression|not usable in a constant expression")
foreach(refusal IN LISTS refusals)
  string(REPLACE ":" ";" refusal "${refusal}")
  list(GET refusal 0 case)
  list(GET refusal 1 expect)
  add_test(NAME line_timeout_refused.${case}
    COMMAND ${CMAKE_COMMAND} -DCOMPILER=${CMAKE_CXX_COMPILER}
            -DSOURCE=${CMAKE_CURRENT_SOURCE_DIR}/line_timeout_refused.cpp
            -DINCLUDE=${PROJECT_SOURCE_DIR}/include -DCASE=${case} "-DEXPECT=${expect}"
            -P ${CMAKE_CURRENT_SOURCE_DIR}/expect_compile_error.cmake)
endforeach()
