/* SPDX-License-Identifier: MIT */
/* What velmo.h gives C callers beside the library's functions, compiled as
 * C99 with -pedantic: the version macros, in step with the project's
 * version, and the status names and messages. Exits non-zero on the first
 * wrong result. */
#include <stdio.h>
#include <string.h>

#include "support/check.h"
#include "velmo.h"

static int version_is_the_projects(void) {
    char joined[32];
    snprintf(joined, sizeof joined, "%d.%d.%d", VELMO_VERSION_MAJOR, VELMO_VERSION_MINOR,
             VELMO_VERSION_PATCH);
    CHECK(strcmp(VELMO_VERSION_STRING, VELMO_PROJECT_VERSION) == 0);
    CHECK(strcmp(joined, VELMO_VERSION_STRING) == 0);
    return 0;
}

/* Every code from 1 to 16 has its constant's name and a sentence of its own;
 * the rest are "none" (0) and "unknown". */
static int every_status_is_named(void) {
    int32_t code;
    int32_t other;
    for (code = VELMO_ST_HEADER_SENT; code <= VELMO_ST_DONE; ++code) {
        CHECK(strncmp(velmo_status_name(code), "VELMO_ST_", 9) == 0);
        CHECK(strlen(velmo_status_message(code)) > 10);
        for (other = VELMO_ST_HEADER_SENT; other < code; ++other) {
            CHECK(strcmp(velmo_status_name(other), velmo_status_name(code)) != 0);
            CHECK(strcmp(velmo_status_message(other), velmo_status_message(code)) != 0);
        }
    }
    CHECK(strcmp(velmo_status_name(VELMO_ST_DONE), "VELMO_ST_DONE") == 0);
    CHECK(strcmp(velmo_status_name(VELMO_ST_IO_ERROR), "VELMO_ST_IO_ERROR") == 0);
    CHECK(strcmp(velmo_status_message(VELMO_ST_DONE), "the record transfer completed") == 0);
    CHECK(strcmp(velmo_status_name(0), "none") == 0);
    CHECK(strcmp(velmo_status_name(17), "unknown") == 0);
    CHECK(strcmp(velmo_status_name(-1), "unknown") == 0);
    CHECK(strcmp(velmo_status_message(17), velmo_status_message(-1)) == 0);
    CHECK(strcmp(velmo_status_message(0), velmo_status_message(17)) != 0);
    return 0;
}

int main(void) {
    if (version_is_the_projects() != 0 || every_status_is_named() != 0) return 1;
    puts("c_conveniences_test: ok");
    return 0;
}
