# SPDX-License-Identifier: MIT
# The test kit that the tests, the benchmark and the fuzz targets share: the
# pseudo-terminal line, the scripted peer, the bounded call, bytes and block
# builders, status callbacks with state, and the counting of system calls
# and allocations. It needs no GoogleTest. Each program links the library
# its own way (the shared library, or its objects for fuzzing and wrapping),
# so the kit leaves that to it.
include_guard(GLOBAL)
find_package(Threads REQUIRED)

set(_kit ${CMAKE_CURRENT_LIST_DIR})
add_library(velmo_testkit STATIC
  ${_kit}/bytes.cpp ${_kit}/blocks.cpp ${_kit}/pty_line.cpp ${_kit}/scripted_peer.cpp
  ${_kit}/peer_record.cpp ${_kit}/bounded_call.cpp ${_kit}/callbacks.cpp
  ${_kit}/terminal_reader.cpp)
target_include_directories(velmo_testkit PUBLIC ${_kit}/..)
target_link_libraries(velmo_testkit PUBLIC velmo_wire velmo_pty Threads::Threads)

# The counting of CountScope. velmo_count_calls(target) gives a program the
# interposed system calls and allocator entry points; under the sanitizers,
# which own the allocator, the program links the library's objects and wraps
# their allocator calls at link time instead.
add_library(velmo_counting STATIC ${_kit}/counting.cpp)
target_include_directories(velmo_counting PUBLIC ${_kit}/..)
target_link_libraries(velmo_counting PUBLIC ${CMAKE_DL_LIBS})
if(VELMO_SANITIZE)
  target_compile_definitions(velmo_counting PRIVATE VELMO_WRAP_ALLOCATOR)
endif()

function(velmo_count_calls target)
  target_link_libraries(${target} PRIVATE velmo_counting)
  if(VELMO_SANITIZE)
    target_link_libraries(${target} PRIVATE velmo_objects)
    target_link_options(${target} PRIVATE
      -Wl,--wrap=malloc -Wl,--wrap=calloc -Wl,--wrap=realloc -Wl,--wrap=free)
  endif()
endfunction()
unset(_kit)
