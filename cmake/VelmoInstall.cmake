# SPDX-License-Identifier: MIT
# Installation: the shared library and its links (component runtime),
# libvelmo-core and its links (core), the headers, the pkg-config files, a
# CMake package giving velmo::velmo, velmo::core and the virtual device
# (development), the tool and its man page (tool).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

add_library(velmo::velmo ALIAS velmo)
# libvelmo-core is velmo::core to applications, as the virtual device is
# velmo::peer; in this tree both names work.
set_target_properties(velmo_core PROPERTIES EXPORT_NAME core)
add_library(velmo::core ALIAS velmo_core)

set(VELMO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/velmo)

install(TARGETS velmo EXPORT velmoTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/include/velmo.h ${PROJECT_SOURCE_DIR}/include/velmo.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

# libvelmo-core, a component of its own: the Debian packages hold one SONAME
# each (VelmoPackage.cmake).
install(TARGETS velmo_core EXPORT velmoTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT core NAMELINK_COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/include/velmo-core.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

install(EXPORT velmoTargets NAMESPACE velmo:: FILE velmoTargets.cmake
  DESTINATION ${VELMO_CMAKE_DIR} COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/velmoConfig.cmake.in
  ${PROJECT_BINARY_DIR}/velmoConfig.cmake INSTALL_DESTINATION ${VELMO_CMAKE_DIR})
# The SONAME carries the major version: one major version, one binary interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/velmoConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/velmoConfig.cmake ${PROJECT_BINARY_DIR}/velmoConfigVersion.cmake
  DESTINATION ${VELMO_CMAKE_DIR} COMPONENT development)

# The pkg-config file finds its prefix from where it is installed, so the
# tree may be installed under any prefix (cmake --install --prefix ...).
# Packaged for the system, it names /usr itself: pkgconf leaves out the
# system's include and library directories only when they are spelt as such,
# so `pkg-config --cflags velmo` prints nothing and --libs only -lvelmo.
file(RELATIVE_PATH VELMO_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" VELMO_PC_TO_PREFIX "${VELMO_PC_TO_PREFIX}")
set(VELMO_PC_PREFIX "\${pcfiledir}/${VELMO_PC_TO_PREFIX}")
if(VELMO_PACKAGE_DEB)
  set(VELMO_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/velmo.pc.in ${PROJECT_BINARY_DIR}/velmo.pc @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/velmo-core.pc.in ${PROJECT_BINARY_DIR}/velmo-core.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/velmo.pc ${PROJECT_BINARY_DIR}/velmo-core.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

# The virtual device for applications' tests, with the development files.
include(${CMAKE_CURRENT_LIST_DIR}/VelmoInstallDevice.cmake)

# Once installed: how programs will find the library at run time.
install(CODE "set(VELMO_HINT_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  include(\"${CMAKE_CURRENT_LIST_DIR}/VelmoRuntimeHint.cmake\")" COMPONENT runtime)

# The command-line tool and its man page. The installed tool finds both
# libraries beside it, under any prefix, and libvelmo-core finds libvelmo in
# its own directory (for a program that loads the core alone, as a binding
# does); in a directory the linker searches anyway (/usr, as packaged) neither
# needs an rpath.
if(NOT CMAKE_INSTALL_FULL_LIBDIR IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
  file(RELATIVE_PATH VELMO_BIN_TO_LIB /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
  set_target_properties(velmo_cli PROPERTIES INSTALL_RPATH "$ORIGIN/${VELMO_BIN_TO_LIB}")
  set_target_properties(velmo_core PROPERTIES INSTALL_RPATH "$ORIGIN")
endif()
install(TARGETS velmo_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
# An example udev rule for the serial adapter (packaging/debian/README.md).
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/60-velmo.rules
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT tool)
# The rule that tags USB serial adapters uaccess: in udev's folder for the
# rules of packages (Debian 12: /lib/udev/rules.d) in the Debian package, else
# under the prefix.
if(VELMO_PACKAGE_DEB)
  set(velmo_udev_rules_default /lib/udev/rules.d)
else()
  set(velmo_udev_rules_default lib/udev/rules.d)
endif()
set(VELMO_UDEV_RULES_DIR ${velmo_udev_rules_default} CACHE STRING
    "where the udev rule that gives the user at the seat USB serial adapters is installed")
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/70-velmo.rules
  DESTINATION ${VELMO_UDEV_RULES_DIR} COMPONENT tool)
# The Debian packages install the man page compressed (VelmoPackage.cmake).
if(NOT VELMO_PACKAGE_DEB)
  install(FILES ${PROJECT_SOURCE_DIR}/tools/velmo/velmo.1
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
endif()
