# SPDX-License-Identifier: MIT
# The virtual device for an application's own tests, installed with the
# development files: one static library, libvelmo_peer.a, that holds the
# device with the record-file and pseudo-terminal parts it is built from, and
# its header <velmo/virtual_device.hpp>. From CMake it is velmo::peer, from
# pkg-config velmo-peer.

# Position-independent, so that an application may link it into a shared
# library of its own tests as well as into a program.
set(velmo_device_parts velmo_peer velmo_records velmo_pty)
set(velmo_device_objects "")
foreach(part IN LISTS velmo_device_parts)
  set_target_properties(${part} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  list(APPEND velmo_device_objects $<TARGET_OBJECTS:${part}>)
endforeach()

add_library(velmo_peer_installed STATIC ${velmo_device_objects})
set_target_properties(velmo_peer_installed PROPERTIES OUTPUT_NAME velmo_peer EXPORT_NAME peer)
find_package(Threads REQUIRED)
target_link_libraries(velmo_peer_installed INTERFACE velmo Threads::Threads util)
target_include_directories(velmo_peer_installed INTERFACE $<INSTALL_INTERFACE:include>)
add_library(velmo::peer ALIAS velmo_peer_installed)

install(TARGETS velmo_peer_installed EXPORT velmoTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/peer/virtual_device.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/velmo COMPONENT development)

configure_file(${CMAKE_CURRENT_LIST_DIR}/velmo-peer.pc.in ${PROJECT_BINARY_DIR}/velmo-peer.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/velmo-peer.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
