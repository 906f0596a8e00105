# SPDX-License-Identifier: MIT
# Run by `cmake --install` (install(CODE) in VelmoInstall.cmake) once the
# library is in place: says how programs will find libvelmo.so.0 and
# libvelmo-core.so.0, which lie in the same directory, at run time.
# VELMO_HINT_LIBDIR is CMAKE_INSTALL_LIBDIR as configured. A staged install
# (DESTDIR, as packaging does) says nothing: there the package manager's
# ldconfig trigger does the work.
if(NOT "$ENV{DESTDIR}" STREQUAL "")
  return()
endif()
if(IS_ABSOLUTE "${VELMO_HINT_LIBDIR}")
  set(libdir "${VELMO_HINT_LIBDIR}")
else()
  set(libdir "${CMAKE_INSTALL_PREFIX}/${VELMO_HINT_LIBDIR}")
endif()
file(REAL_PATH "${libdir}" libdir)

# The directories the dynamic loader searches: those of /etc/ld.so.conf and
# the files it includes, and its built-in ones.
set(searched /lib /usr/lib /lib64 /usr/lib64)
set(pending /etc/ld.so.conf)
while(pending)
  list(POP_FRONT pending conf)
  if(NOT EXISTS "${conf}")
    continue()
  endif()
  file(STRINGS "${conf}" lines)
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line MATCHES "^include[ \t]+(.+)$")
      file(GLOB included ${CMAKE_MATCH_1})
      list(APPEND pending ${included})
    elseif(line MATCHES "^/")
      list(APPEND searched "${line}")
    endif()
  endforeach()
endwhile()

# (list(FIND): an install script runs under no policy settings, without IN_LIST)
list(FIND searched "${libdir}" at)
if(at GREATER -1)
  message(STATUS "libvelmo: ${libdir} is searched by the dynamic loader; "
                 "run `ldconfig` as root once so that programs find libvelmo.so.0 "
                 "and libvelmo-core.so.0")
else()
  message(STATUS "libvelmo: ${libdir} is not searched by the dynamic loader. The installed "
                 "velmo tool finds the libraries by itself; link your programs with "
                 "-Wl,-rpath,${libdir} (pkg-config --variable=libdir velmo gives the directory) "
                 "or run them with LD_LIBRARY_PATH=${libdir}")
endif()
