# SPDX-License-Identifier: MIT
# Compiles SOURCE with -DVELMO_CASE=CASE and expects the compiler to refuse it
# with a message matching EXPECT; an EXPECT of "compiles" expects success.
#   cmake -DCOMPILER=c++ -DSOURCE=f.cpp -DINCLUDE=dir -DCASE=1 -DEXPECT=regex -P expect_compile_error.cmake
execute_process(
  COMMAND ${COMPILER} -std=c++20 -fsyntax-only -I${INCLUDE} -DVELMO_CASE=${CASE} ${SOURCE}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(EXPECT STREQUAL "compiles")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "case ${CASE} should compile:\n${out}")
  endif()
elseif(rc EQUAL 0)
  message(FATAL_ERROR "case ${CASE} compiled, but it should be refused (${EXPECT})")
elseif(NOT out MATCHES "${EXPECT}")
  message(FATAL_ERROR "case ${CASE} was refused, but not for '${EXPECT}':\n${out}")
endif()
