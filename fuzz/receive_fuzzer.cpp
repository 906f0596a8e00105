// SPDX-License-Identifier: MIT
// The receiving side against an arbitrary peer: velmo_handshake_receive, then
// velmo_receive for one record after another, on the fuzz line, with a
// status callback that cancels or changes fields at chosen calls.
//
// Input: the record's starting format, datatype and interactive flag (fields
// that classification leaves alone keep them), the callback's script, then
// every byte the peer sends.
#include <cstdint>
#include <cstdlib>

#include "fuzz_input.hpp"
#include "fuzz_line.hpp"
#include "support/callbacks.hpp"
#include "velmo.h"
#include "wire.hpp"

using namespace velmo::fuzz;

namespace {

constexpr int kMaxRecords = 4;

void check_receive(const velmodata& d, int32_t result) {
    expect(result == 0 || result == 1, "a receive returns 0 or 1");
    if (result == 0) {
        expect(d.status == VELMO_ST_DONE, "a receive that succeeds ends with VELMO_ST_DONE");
        return;
    }
    expect(is_failure_status(d.status), "a receive that fails says why");
    if (d.status == VELMO_ST_NO_MEMORY)
        expect(d.data == nullptr, "no payload with VELMO_ST_NO_MEMORY");
}

void release_blocks(velmodata& d) {
    std::free(d.name);
    std::free(d.data);
    d.name = nullptr;
    d.data = nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    Reader in({data, size});
    velmodata d{};
    read_kind(in, d);
    const CallbackScript script = CallbackScript::read(in);

    FuzzLine& line = FuzzLine::get();
    line.deliver(in.rest());
    ScriptedCallback callback(script);
    // The library does not insist on the handshake: the receive goes on
    // whatever its outcome, as a careless application would.
    const int32_t opened = velmo_handshake_receive(line.fd(), &d);
    expect(opened == 0 || d.status == VELMO_ST_IO_ERROR || d.status == VELMO_ST_HANDSHAKE_FAILED,
           "a handshake fails with VELMO_ST_IO_ERROR or VELMO_ST_HANDSHAKE_FAILED");
    for (int i = 0; i < kMaxRecords; ++i) {
        const int32_t result =
            velmo::test::with_status_callback(d, callback, [&](velmo_status_callback on_status) {
                return velmo_receive(line.fd(), &d, on_status);
            });
        check_receive(d, result);
        release_blocks(d);
        if (result != 0) break;
    }
    return 0;
}
