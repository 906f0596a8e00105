/* SPDX-License-Identifier: MIT */
/* The public header from C: compiled as C99 with -pedantic, linked against
 * the shared library. Exits non-zero on the first wrong result. */
#define _XOPEN_SOURCE 600

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "support/check.h"
#include "support/status_context.h"
#include "velmo.h"

/* What a status callback saw of a header that went out. */
typedef struct {
    int calls;
    int32_t last; /* `transmitted` at the last call */
} progress;

static int32_t note_progress(void* state, velmodata* record) {
    progress* seen = state;
    seen->calls++;
    seen->last = record->transmitted;
    return 0;
}

/* Reads up to `count` bytes from `fd`, giving up after a second of silence. */
static size_t read_some(int fd, unsigned char* buffer, size_t count) {
    size_t done = 0;
    struct pollfd p;
    p.fd = fd;
    p.events = POLLIN;
    while (done < count && poll(&p, 1, 1000) == 1) {
        const ssize_t n = read(fd, buffer + done, count - done);
        if (n <= 0) break;
        done += (size_t)n;
    }
    return done;
}

/* A header block sent on a pseudo-terminal, followed by a callback with
 * state of its own. */
static int send_header_with_state(void) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    velmodata end;
    progress seen = {0, 0};
    int mark = 0;
    unsigned char sent[60];
    int line;
    CHECK(master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0);
    line = velmo_open(ptsname(master), 1);
    CHECK(line >= 0);
    memset(&end, 0, sizeof end);
    end.format = VELMO_FMT_END;
    end.future = &mark;
    CHECK(velmo_test_with_step(velmo_send_header, line, &end, note_progress, &seen) == 0);
    CHECK(end.future == &mark);
    CHECK(seen.calls == 50 && seen.last == 49); /* each byte, then the closing call */
    CHECK(read_some(master, sent, sizeof sent) == 50 && sent[0] == 0x3A);
    velmo_close(line);
    close(master);
    return 0;
}

int main(void) {
    velmodata* rec = calloc(1, sizeof *rec);
    velmodata* received = calloc(1, sizeof *received);
    double value = 42.0;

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

    velmo_list_append(rec, received);
    CHECK(rec->next == received);
    velmo_list_free_all(rec);
    CHECK(send_header_with_state() == 0);
    puts("C interface: ok");
    return 0;
}
