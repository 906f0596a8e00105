/* SPDX-License-Identifier: MIT */
/*
 * send_text - send one text record to the device on a serial line, with a
 * progress line, then end the exchange.
 *
 *     send_text DEVICE NAME TEXT
 *
 * Exits 0 when the device took the record, 1 when it did not, 2 on bad
 * arguments.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "velmo.h"

/* A read gives up after one second without a byte. */
#define READ_TIMEOUT_TENTHS 10u

/* Rewrites the progress line after every byte: which block, how far. */
static int32_t show_progress(velmodata* record) {
    const char* part = NULL;
    uint32_t total = 0;
    if (record->status == VELMO_ST_SENDING_HEADER) {
        part = "header";
        total = (uint32_t)record->hlength;
    } else if (record->status == VELMO_ST_SENDING_DATA) {
        part = "payload";
        total = record->length;
    } else if (record->status == VELMO_ST_CONFIRM) {
        return 1; /* the device asks whether to replace its record: yes */
    }
    if (part != NULL && record->transmitted >= 0) {
        uint32_t done = (uint32_t)record->transmitted + 1u;
        if (done > total) done = total;
        fprintf(stderr, "\r%-8s %-7s %5u/%-5u", record->name, part, done, total);
        fflush(stderr);
    }
    return 0;
}

static int send_record(int32_t fd, velmodata* record, velmo_status_callback callback) {
    if (velmo_send(fd, record, callback) == 0) return 0;
    fprintf(stderr, "\nsend_text: the device did not take the record (status %d)\n",
            (int)record->status);
    return 1;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: send_text DEVICE NAME TEXT\n");
        return 2;
    }
    const char* device = argv[1];
    const int32_t fd = velmo_open(device, READ_TIMEOUT_TENTHS);
    if (fd < 0) {
        fprintf(stderr, "send_text: cannot open %s: %s\n", device, strerror(errno));
        return 1;
    }

    velmodata text;
    memset(&text, 0, sizeof text);
    text.format = VELMO_FMT_TXT;
    text.datatype = VELMO_DT_PG;
    text.name = argv[2];
    text.data = (uint8_t*)argv[3];
    text.length = (uint32_t)strlen(argv[3]);

    velmodata end;
    memset(&end, 0, sizeof end);
    end.format = VELMO_FMT_END;

    int failed = 0;
    if (velmo_handshake_send(fd, &text) != 0) {
        fprintf(stderr, "send_text: no handshake with the device on %s (status %d)\n", device,
                (int)text.status);
        failed = 1;
    }
    if (!failed) failed = send_record(fd, &text, show_progress);
    if (!failed) {
        fputc('\n', stderr);
        failed = send_record(fd, &end, velmo_empty_status_callback);
    }
    velmo_close(fd);
    if (!failed) printf("sent %s, %u bytes\n", text.name, (unsigned)text.length);
    return failed;
}
