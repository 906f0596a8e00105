# SPDX-License-Identifier: MIT
# The tests are written with GoogleTest. Without it the library, the tool and
# the examples still build: the tests are left out, and configure says so in
# one line with the command that brings them in.
if(VELMO_BUILD_TESTS)
  find_package(GTest QUIET)
  if(NOT GTest_FOUND)
    message(STATUS "Tests: off, GoogleTest was not found "
                   "(to build them: apt-get install libgtest-dev libgmock-dev)")
    # A normal variable over the cached option: once GoogleTest is installed,
    # configuring again brings the tests back.
    set(VELMO_BUILD_TESTS OFF)
  endif()
endif()
