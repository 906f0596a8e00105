/* SPDX-License-Identifier: MIT */
/* Test kit for tests written in C: CHECK(cond) returns 1 from the calling
 * function, after naming the place and the condition on stderr, when `cond`
 * does not hold. */
#ifndef VELMO_TEST_CHECK_H
#define VELMO_TEST_CHECK_H

#include <stdio.h>

#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);               \
            return 1;                                                                              \
        }                                                                                          \
    } while (0)

#endif
