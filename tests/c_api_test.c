/* The public header from C: compiled as C99 with -pedantic, linked against
 * the shared library. Exits non-zero on the first wrong result. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "velmo.h"

#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);               \
            return 1;                                                                              \
        }                                                                                          \
    } while (0)

int main(void) {
    velmodata* rec = calloc(1, sizeof *rec);
    velmodata* received = calloc(1, sizeof *received);
    double value = 42.0;
    velmo_status_callback callback = velmo_empty_status_callback;

    CHECK(rec != NULL && received != NULL);
    CHECK(velmo_open(NULL, 0) == -1);

    rec->format = VELMO_FMT_VAL;
    rec->datatype = VELMO_DT_VM;
    rec->interactive = 1;
    rec->name = malloc(2);
    CHECK(rec->name != NULL);
    strcpy(rec->name, "A");
    velmo_data_generate(rec, &value);
    CHECK(rec->data != NULL && rec->length == 14);
    velmo_hdr_generate(rec);
    CHECK(rec->hlength == 49 && rec->rawheader[48] == 0xD0);

    memcpy(received->rawheader, rec->rawheader, sizeof received->rawheader);
    velmo_hdr_get_format(received);
    velmo_hdr_translate(received);
    CHECK(received->format == VELMO_FMT_VAL && received->datatype == VELMO_DT_VM);
    CHECK(received->length == 14 && strcmp(received->name, "A") == 0);
    received->interactive = 1;
    received->data = malloc(14);
    CHECK(received->data != NULL);
    memcpy(received->data, rec->data, 14);
    CHECK(velmo_data_get_double_value(received) == 42.0);
    CHECK(callback(received) == 0);

    velmo_list_append(rec, received);
    CHECK(rec->next == received);
    velmo_list_free_all(rec);
    puts("C interface: ok");
    return 0;
}
