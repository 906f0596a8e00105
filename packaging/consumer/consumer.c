/* SPDX-License-Identifier: MIT */
/*
 * A tiny application built against an installed libvelmo: packs a value,
 * builds its header block, chains two records and releases them. Given a
 * DEVICE (the path `velmo peer` prints), it then sends the text record HELLO
 * and ends the exchange. Exits 0 when every step gives what velmo.h promises.
 *
 *     consumer [DEVICE]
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

/* Sends HELLO, then END, to the device on `path`. */
static int send_hello(const char* path) {
    static char name[] = "HELLO";
    static uint8_t text[] = "Hello from C";
    velmodata hello;
    velmodata end;
    int failures = 0;
    const int32_t fd = velmo_open(path, 20);
    if (fd < 0) return check(0, "cannot open the device");
    memset(&hello, 0, sizeof hello);
    hello.format = VELMO_FMT_TXT;
    hello.datatype = VELMO_DT_PG;
    hello.name = name;
    hello.data = text;
    hello.length = (uint32_t)strlen((const char*)text);
    memset(&end, 0, sizeof end);
    end.format = VELMO_FMT_END;
    failures += check(velmo_handshake_send(fd, &hello) == 0, "no handshake with the device");
    if (failures == 0 && velmo_send(fd, &hello, velmo_empty_status_callback) != 0) {
        fprintf(stderr, "consumer: HELLO was not sent: %s\n", velmo_status_message(hello.status));
        failures++;
    }
    if (failures == 0) {
        failures += check(velmo_send(fd, &end, velmo_empty_status_callback) == 0,
                          "the END record was not sent");
    }
    velmo_close(fd);
    if (failures == 0) printf("consumer: sent HELLO (%s)\n", velmo_status_name(hello.status));
    return failures;
}

int main(int argc, char** argv) {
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
    if (argc > 1) failures += send_hello(argv[1]);
    if (failures == 0) printf("consumer: ok (libvelmo %s)\n", VELMO_VERSION_STRING);
    return failures == 0 ? 0 : 1;
}
