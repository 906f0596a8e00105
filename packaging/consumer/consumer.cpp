// SPDX-License-Identifier: MIT
// The C++ header from an installed libvelmo: a value record and its number.
// Given a DEVICE (the path `velmo peer` prints), it then receives the records
// the device sends and fails unless HELLO is among them.
//
//     consumer_cpp [DEVICE]
#include <cstdio>
#include <string>

#include <velmo.hpp>

namespace {

constexpr velmo::LineTimeout kPatient{std::chrono::seconds{2}};

bool receive_hello(const char* path) {
    auto line = velmo::Line::open(path, kPatient);
    if (!line || !line->handshake_receive()) {
        std::fprintf(stderr, "consumer++: no handshake with the device on %s\n", path);
        return false;
    }
    bool hello = false;
    for (;;) {
        auto record = line->receive();
        if (!record) {
            std::fprintf(stderr, "consumer++: %s\n", velmo::message(record.error()).data());
            return false;
        }
        if (record->format() == VELMO_FMT_END) break;
        std::printf("consumer++: received %s, %u bytes\n", std::string(record->name()).c_str(),
                    record->length());
        hello = hello || record->name() == "HELLO";
    }
    if (!hello) std::fprintf(stderr, "consumer++: the device sent no HELLO\n");
    return hello;
}

} // namespace

int main(int argc, char** argv) {
    const velmo::Record value = velmo::Record::single_value("X", 7.0);
    const auto missing = velmo::Line::open("/nonexistent/velmo-line");
    if (value.value() != 7.0 || missing) {
        std::fprintf(stderr, "consumer++: the installed C++ header misbehaves\n");
        return 1;
    }
    if (argc > 1 && !receive_hello(argv[1])) return 1;
    std::printf("consumer++: ok (%s)\n", std::string(velmo::name(velmo::Status::done)).c_str());
    return 0;
}
