/*
 * A tiny application built against an installed libvelmo: packs a value,
 * builds its header block, chains two records and releases them. Exits 0
 * when every step gives what velmo.h promises.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <velmo.h>

static int check(int ok, const char* what) {
    if (!ok) fprintf(stderr, "consumer: %s\n", what);
    return ok ? 0 : 1;
}

int main(void) {
    int failures = 0;
    const double number = 42.0;
    velmodata* value = calloc(1, sizeof *value);
    velmodata* text = calloc(1, sizeof *text);
    if (value == NULL || text == NULL) return 1;

    value->format = VELMO_FMT_VAL;
    value->datatype = VELMO_DT_VM;
    value->interactive = 1;
    velmo_data_generate(value, &number);
    failures += check(value->length == 14, "the value payload is not 14 bytes");
    failures += check(velmo_data_get_double_value(value) == number, "the value does not read back");

    text->format = VELMO_FMT_TXT;
    text->name = malloc(sizeof "HELLO");
    if (text->name != NULL) memcpy(text->name, "HELLO", sizeof "HELLO");
    velmo_hdr_generate(text);
    failures += check(text->hlength == 49, "the text header block is not 49 bytes");

    velmo_list_append(value, text);
    failures += check(value->next == text, "the chain does not link");
    velmo_list_free_all(value);

    errno = 0;
    failures += check(velmo_open("/nonexistent/velmo-line", 1) == -1 && errno == ENOENT,
                      "opening a missing device did not fail with ENOENT");
    if (failures == 0) printf("consumer: ok\n");
    return failures == 0 ? 0 : 1;
}
