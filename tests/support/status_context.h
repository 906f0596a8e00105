/* SPDX-License-Identifier: MIT */
/* Test kit for tests written in C: a status callback with state of its own.
 * The state reaches the callback the way velmo.hpp passes a callable: for
 * the length of one call the record's `future` field, which the library
 * never touches, points to a context on the caller's stack, and its previous
 * value is put back when the call returns. No global or static state. */
#ifndef VELMO_TEST_STATUS_CONTEXT_H
#define VELMO_TEST_STATUS_CONTEXT_H

#include <stdint.h>

#include "velmo.h"

/* The callback proper: the caller's state, then the record. */
typedef int32_t (*velmo_test_step)(void* state, velmodata* record);

/* A record transfer: velmo_send, velmo_send_header, velmo_receive or
 * velmo_receive_header. */
typedef int32_t (*velmo_test_transfer)(int32_t fd, velmodata* record,
                                       velmo_status_callback callback);

typedef struct {
    velmo_test_step step;
    void* state;
} velmo_test_context;

static inline int32_t velmo_test_trampoline(velmodata* record) {
    const velmo_test_context* context = (const velmo_test_context*)record->future;
    return context->step(context->state, record);
}

/* Runs `transfer` with `step` and `state` as its status callback. */
static inline int32_t velmo_test_with_step(velmo_test_transfer transfer, int32_t fd,
                                           velmodata* record, velmo_test_step step, void* state) {
    velmo_test_context context;
    void* const saved = record->future;
    int32_t result;
    context.step = step;
    context.state = state;
    record->future = &context;
    result = transfer(fd, record, velmo_test_trampoline);
    record->future = saved;
    return result;
}

#endif
