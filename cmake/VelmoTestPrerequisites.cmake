# SPDX-License-Identifier: MIT
# The tests are written with GoogleTest, all but the Python package's (pytest).
# Without GoogleTest the library, the tool and the examples still build: the
# tests written with it are left out, and configure says so in one line with
# the command that brings them in; the Python package's tests stay.
set(VELMO_PYTHON_TESTS ${VELMO_BUILD_TESTS})
if(VELMO_BUILD_TESTS)
  find_package(GTest QUIET)
  if(NOT GTest_FOUND)
    message(STATUS "Tests: only the Python package's, GoogleTest was not found "
                   "(to build the others: apt-get install libgtest-dev libgmock-dev)")
    # A normal variable over the cached option: once GoogleTest is installed,
    # configuring again brings the tests back.
    set(VELMO_BUILD_TESTS OFF)
  endif()
endif()
