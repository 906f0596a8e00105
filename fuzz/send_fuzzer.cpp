// SPDX-License-Identifier: MIT
// The sending side against arbitrary peer answers: velmo_handshake_send, then
// velmo_send of a record of any format, on the fuzz line, with a status
// callback that cancels, confirms or changes fields at chosen calls.
//
// Input: format, datatype, interactive flag, name, payload length and bytes,
// the callback's script, then every byte the peer answers.
#include <cstdint>
#include <string>

#include "fuzz_input.hpp"
#include "fuzz_line.hpp"
#include "support/callbacks.hpp"
#include "velmo.h"
#include "wire.hpp"

using namespace velmo::fuzz;

namespace {

// Enough for a memory record, whose block is copied from payload byte 2048 on.
constexpr uint16_t kMaxPayload = 4096;

void check_send(const velmodata& d, int32_t result, const Bytes& written) {
    expect(result == 0 || result == 1, "a send returns 0 or 1");
    if (result == 0) {
        expect(d.status == VELMO_ST_DONE, "a send that succeeds ends with VELMO_ST_DONE");
    } else {
        expect(is_failure_status(d.status), "a send that fails says why");
    }
    // The opening byte, the start mark and the 50 bytes of rawheader at
    // most, a confirmation answer, then the payload framed by its start
    // mark and check byte.
    expect(written.size() <= 1 + 1 + 50 + 1 + 1 + std::size_t{kMaxPayload} + 1,
           "nothing is written beyond the record");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    Reader in({data, size});
    velmodata d{};
    read_kind(in, d);
    const auto name_bytes = in.bytes(in.byte() % 12);
    const std::string name(name_bytes.begin(), name_bytes.end());
    const auto length = static_cast<uint16_t>(in.u16() % (kMaxPayload + 1));
    const auto payload_bytes = in.bytes(length);
    Bytes payload(payload_bytes.begin(), payload_bytes.end());
    payload.resize(length);
    d.name = const_cast<char*>(name.c_str());
    d.length = length;
    d.data = payload.data();
    CallbackScript script = CallbackScript::read(in);
    script.length_limit = length;
    script.may_drop_data = true;

    FuzzLine& line = FuzzLine::get();
    line.deliver(in.rest());
    ScriptedCallback callback(script);
    velmo_handshake_send(line.fd(), &d);
    const int32_t result =
        velmo::test::with_status_callback(d, callback, [&](velmo_status_callback on_status) {
            return velmo_send(line.fd(), &d, on_status);
        });
    const uint8_t crc = length == 0 ? 0 : velmo::wire::check_byte(payload);
    expect(d.crc == crc, "the check byte is computed over the payload");
    check_send(d, result, line.written());
    return 0;
}
