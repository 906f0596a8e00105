# SPDX-License-Identifier: MIT
# Debian packages, made by CPack's DEB generator from the install components:
#   libvelmo0       the shared library                       (runtime)
#   libvelmo-core0  libvelmo-core, the shared library of the
#                   rules every front door keeps             (core)
#   libvelmo-dev    headers, libvelmo.so, libvelmo-core.so, the pkg-config
#                   files, the CMake package and the virtual
#                   device library                           (development)
#   velmo           the tool and its manual                  (tool)
#   python3-velmo   the Python package velmo                 (python)
#   libvelmo-doc    the API reference of the C headers and
#                   of the Python package                    (doc)
# A library package holds the libraries of one SONAME, whose number its name
# carries, so that a new major version of one library is a new package that
# can be installed beside the old one; hence libvelmo-core0 beside libvelmo0
# rather than both in one (lintian: package-name-doesnt-match-sonames).
# Configure a build of their own, then run cpack in it (.ci/debs.sh does):
#   CFLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
#   CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
#   LDFLAGS="$(dpkg-buildflags --get LDFLAGS)" \
#   cmake -S . -B build-deb -DVELMO_PACKAGE_DEB=ON -DCMAKE_INSTALL_PREFIX=/usr \
#         -DCMAKE_BUILD_TYPE=None -DVELMO_BUILD_TESTS=OFF
#   cmake --build build-deb && (cd build-deb && cpack -G DEB)
# (dpkg-buildflags gives Debian's hardening flags, as for any package.)
if(NOT VELMO_PACKAGE_DEB)
  return()
endif()
# Under /usr, GNUInstallDirs gives the multiarch library directory
# (lib/x86_64-linux-gnu), and the tool needs no rpath.
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "VELMO_PACKAGE_DEB=ON needs -DCMAKE_INSTALL_PREFIX=/usr")
endif()

set(VELMO_DEB_SOURCE ${PROJECT_SOURCE_DIR}/packaging/debian)
set(VELMO_DEB_STAGE ${PROJECT_BINARY_DIR}/debian)
file(MAKE_DIRECTORY ${VELMO_DEB_STAGE})

# The changelog's newest entry names the version being packaged.
file(STRINGS ${VELMO_DEB_SOURCE}/changelog changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^velmo \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog has no entry for ${PROJECT_VERSION} on top: "
                      "add one")
endif()

# Manual pages and changelogs are compressed, with no time stamp in them.
find_program(VELMO_GZIP gzip REQUIRED)
function(velmo_deb_gzip source target)
  execute_process(COMMAND ${VELMO_GZIP} -9 -n -c ${source} OUTPUT_FILE ${target}
                  COMMAND_ERROR_IS_FATAL ANY)
endfunction()
velmo_deb_gzip(${VELMO_DEB_SOURCE}/changelog ${VELMO_DEB_STAGE}/changelog.gz)
velmo_deb_gzip(${PROJECT_SOURCE_DIR}/tools/velmo/velmo.1 ${VELMO_DEB_STAGE}/velmo.1.gz)
install(FILES ${VELMO_DEB_STAGE}/velmo.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
  COMPONENT tool)

# Why the tool's udev rule comes without AppStream modaliases (in the file).
install(FILES ${VELMO_DEB_SOURCE}/velmo.lintian-overrides RENAME velmo
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT tool)

# Binaries without the compiler's notes, and the static library without its
# debugging information, as Debian strips them (CPACK_STRIP_FILES strips the
# rest).
function(velmo_deb_strip component file)
  install(CODE "execute_process(COMMAND ${CMAKE_STRIP} ${ARGN} --remove-section=.comment
                  \"\$ENV{DESTDIR}${file}\" COMMAND_ERROR_IS_FATAL ANY)" COMPONENT ${component})
endfunction()
set(VELMO_DEB_SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
velmo_deb_strip(runtime ${CMAKE_INSTALL_FULL_LIBDIR}/libvelmo.so.${VELMO_DEB_SOVERSION})
velmo_deb_strip(core ${CMAKE_INSTALL_FULL_LIBDIR}/libvelmo-core.so.${VELMO_DEB_SOVERSION})
velmo_deb_strip(development ${CMAKE_INSTALL_FULL_LIBDIR}/libvelmo_peer.a --strip-debug)
velmo_deb_strip(tool ${CMAKE_INSTALL_FULL_BINDIR}/velmo)

# Each package carries the copyright file and the changelog in its own
# documentation directory.
set(VELMO_DEB_PACKAGES runtime:libvelmo0 core:libvelmo-core0 development:libvelmo-dev tool:velmo)
list(APPEND VELMO_DEB_PACKAGES python:python3-velmo doc:libvelmo-doc)
foreach(entry IN LISTS VELMO_DEB_PACKAGES)
  string(REPLACE ":" ";" entry ${entry})
  list(GET entry 0 component)
  list(GET entry 1 package)
  string(TOUPPER ${component} COMPONENT)
  set(CPACK_DEBIAN_${COMPONENT}_PACKAGE_NAME ${package})
  install(FILES ${VELMO_DEB_SOURCE}/copyright ${VELMO_DEB_STAGE}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "libvelmo developers <libvelmo@example.org>")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime core development tool)
list(APPEND CPACK_COMPONENTS_ALL python doc)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# dpkg-shlibdeps finds what each binary needs from the system; the shlibs
# files of libvelmo0 and libvelmo-core0 let packages built against them
# depend on them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The libvelmo.so.0 and libvelmo-core.so.0 that the tool and libvelmo-core
# need are in the staging directories of libvelmo0 and libvelmo-core0, beside
# the package's own (dpkg-shlibdeps runs in the package's): there
# dpkg-shlibdeps finds them, and the Depends below name the packages.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  ../runtime${CMAKE_INSTALL_FULL_LIBDIR} ../core${CMAKE_INSTALL_FULL_LIBDIR})

# Each description below starts with its package's own summary line. CPack
# puts the project's summary in front of every description unless it is
# CPack's default one, so the default it is.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The loader's cache is brought up to date by libc's trigger. (CPack also
# writes a postinst and a postrm that call ldconfig for every package with a
# shared library in /usr/lib, which it cannot be told not to; lintian warns
# about them.)
#
# The symbols file lists the exported functions, from the version script:
# all of them are there since 0.1.0. It is written to
# VELMO_DEB_STAGE/PACKAGE/symbols, for the package's control files.
function(velmo_deb_symbols version_script library package)
  file(STRINGS ${version_script} map_lines REGEX "^[ \t]+[_a-z][_a-z0-9]*;")
  string(CONCAT symbols "${library}.so.${PROJECT_VERSION_MAJOR} ${package} #MINVER#\n"
                       "* Build-Depends-Package: libvelmo-dev\n")
  foreach(line IN LISTS map_lines)
    string(STRIP "${line}" line)
    string(REPLACE ";" "" function "${line}")
    string(APPEND symbols " ${function}@Base 0.1.0\n")
  endforeach()
  file(WRITE ${VELMO_DEB_STAGE}/${package}/symbols "${symbols}")
endfunction()
velmo_deb_symbols(${VELMO_VERSION_SCRIPT} libvelmo libvelmo0)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  ${VELMO_DEB_SOURCE}/triggers ${VELMO_DEB_STAGE}/libvelmo0/symbols)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "typed data records over a serial line (shared library)
libvelmo exchanges typed data records (programs, single values, memory
backups, screen captures, requests) with a peer device over a serial line at
9600 baud, 8N2, through a plain C interface.
.
This package holds the shared library.")

# libvelmo-core: the same, and libvelmo0 of its own version, which it is
# built and tested with (dpkg-shlibdeps adds the rest).
set(CPACK_DEBIAN_CORE_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_CORE_PACKAGE_DEPENDS "libvelmo0 (= ${PROJECT_VERSION})")
velmo_deb_symbols(${PROJECT_SOURCE_DIR}/core/velmo-core.map libvelmo-core libvelmo-core0)
set(CPACK_DEBIAN_CORE_PACKAGE_CONTROL_EXTRA
  ${VELMO_DEB_SOURCE}/triggers ${VELMO_DEB_STAGE}/libvelmo-core0/symbols)
set(CPACK_COMPONENT_CORE_DESCRIPTION
  "typed data records over a serial line (shared library of checks and files)
libvelmo-core is what every front door of libvelmo keeps around the line
protocol, through a plain C interface: records checked before any byte goes
out, records sent as they are and received with a verdict on their check
byte, record files written durably, the lock of a serial port, one table of
outcomes with their exit codes and words, and names shown safely.
.
This package holds the shared library.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
  "libvelmo0 (= ${PROJECT_VERSION}), libvelmo-core0 (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "typed data records over a serial line (development files)
libvelmo exchanges typed data records with a peer device over a serial line
at 9600 baud, 8N2.
.
This package holds the C headers velmo.h and velmo-core.h, the header-only
C++20 layer velmo.hpp, the pkg-config files and the CMake package, and the
virtual device: a static C++ library that plays the device's side of the
protocol on a pseudo-terminal, for testing applications without hardware.")

set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS
  "libvelmo0 (= ${PROJECT_VERSION}), libvelmo-core0 (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_TOOL_DESCRIPTION
  "send and receive typed data records over a serial line
velmo sends record files and text or single values to a device on a serial
line, receives records into files, shows what record files hold, lists the
serial ports of the machine, traces a line and runs a virtual device on a
pseudo-terminal.")
# Completion for bash works once bash-completion loads it.
set(CPACK_DEBIAN_TOOL_PACKAGE_RECOMMENDS bash-completion)

# python3-velmo: the package velmo where Debian keeps Python modules, over
# the libvelmo0 and libvelmo-core0 of its version, which it finds by their
# SONAMEs. No byte code is shipped: the postinst compiles it for the
# installed interpreters (py3compile) and the prerm removes it (py3clean), as
# dh-python's scripts do.
find_program(VELMO_DEB_PYTHON3 python3 REQUIRED)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/velmo DESTINATION lib/python3/dist-packages
  COMPONENT python FILES_MATCHING PATTERN "*.py" PATTERN py.typed PATTERN __pycache__ EXCLUDE)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
  "libvelmo0 (= ${PROJECT_VERSION}), libvelmo-core0 (= ${PROJECT_VERSION}), python3 (>= 3.9)")
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
  ${VELMO_DEB_SOURCE}/python3-velmo/postinst ${VELMO_DEB_SOURCE}/python3-velmo/prerm)
set(CPACK_COMPONENT_PYTHON_DESCRIPTION
  "typed data records over a serial line (Python 3 package)
The Python package velmo exchanges typed data records with a peer device over
a serial line at 9600 baud, 8N2, through libvelmo and libvelmo-core: a line
as a context manager, records received as they come, checked records and
record files, the port lock, the serial ports of the machine, exceptions of
one family, and the same from asyncio (velmo.aio).")

# libvelmo-doc: the API reference, built with the packages: the C headers'
# by Doxygen (failing on any warning) into html/, the Python package's by
# pydoc into python/.
find_program(VELMO_DOXYGEN doxygen REQUIRED)
set(VELMO_DEB_REFERENCE ${VELMO_DEB_STAGE}/reference)
file(WRITE ${VELMO_DEB_STAGE}/Doxyfile
  "@INCLUDE = ${PROJECT_SOURCE_DIR}/docs/Doxyfile\nOUTPUT_DIRECTORY = ${VELMO_DEB_REFERENCE}\n"
  # The pages name the files as they are in the source tree, not where it was.
  "STRIP_FROM_PATH = ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}\n")
file(GLOB VELMO_DEB_PYTHON_MODULES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/python/velmo/*.py)
add_custom_command(OUTPUT ${VELMO_DEB_REFERENCE}/html/index.html
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${VELMO_DEB_REFERENCE}/html
  COMMAND ${VELMO_DOXYGEN} ${VELMO_DEB_STAGE}/Doxyfile
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  DEPENDS ${VELMO_DEB_STAGE}/Doxyfile docs/Doxyfile docs/mainpage.md
          include/velmo.h include/velmo-core.h include/velmo.hpp
  COMMENT "The C reference (Doxygen)")
add_custom_command(OUTPUT ${VELMO_DEB_REFERENCE}/python/velmo.html
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${VELMO_DEB_REFERENCE}/python
  COMMAND ${CMAKE_COMMAND} -E env PYTHONDONTWRITEBYTECODE=1 ${VELMO_DEB_PYTHON3} -W error
          docs/python_reference.py python ${VELMO_DEB_REFERENCE}/python /usr/lib/python3/dist-packages
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  DEPENDS docs/python_reference.py ${VELMO_DEB_PYTHON_MODULES}
  COMMENT "The Python reference (pydoc)")
add_custom_target(velmo_deb_reference ALL
  DEPENDS ${VELMO_DEB_REFERENCE}/html/index.html ${VELMO_DEB_REFERENCE}/python/velmo.html)
install(DIRECTORY ${VELMO_DEB_REFERENCE}/html ${VELMO_DEB_REFERENCE}/python
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libvelmo-doc COMPONENT doc)
install(FILES ${VELMO_DEB_SOURCE}/libvelmo-doc.doc-base
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc-base RENAME libvelmo-doc COMPONENT doc)
set(CPACK_DEBIAN_DOC_PACKAGE_SECTION doc)
set(CPACK_DEBIAN_DOC_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SUGGESTS libvelmo-doc)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS libvelmo-doc)
set(CPACK_COMPONENT_DOC_DESCRIPTION
  "typed data records over a serial line (API reference)
libvelmo exchanges typed data records with a peer device over a serial line
at 9600 baud, 8N2.
.
This package holds the reference of the C interfaces velmo.h and
velmo-core.h and of the C++20 layer velmo.hpp, in HTML made by Doxygen, and
that of the Python package velmo, in HTML made by pydoc.")

include(CPack)
