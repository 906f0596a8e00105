// SPDX-License-Identifier: MIT
// receive_records - receive the records a device sends, until it ends the
// exchange, and list them; a single value is shown with its number.
//
//     receive_records DEVICE
//
// Exits 0 when the exchange ended normally, 1 when it failed, 2 on bad
// arguments.
#include <algorithm>
#include <cstdio>
#include <string>

#include "velmo.hpp"

namespace {

// A read gives up after one second without a byte.
constexpr velmo::Timeout kReadTimeout{10};

void show_progress(velmo::RecordView record) {
    if (record.status() != velmo::Status::receiving_data) return;
    const unsigned done = static_cast<unsigned>(record.transmitted()) + 1u;
    std::fprintf(stderr, "\r%u/%u", std::min(done, record.length()), record.length());
}

void list(const velmo::Record& record) {
    const std::string name(record.name());
    std::printf("%-14s %-8s %u bytes",
                std::string(velmo::format_constant_name(record.format())).c_str(), name.c_str(),
                record.length());
    if (const auto number = record.value()) std::printf(", value %g", *number);
    std::printf("\n");
}

int fail(const char* what, velmo::Status status) {
    std::fprintf(stderr, "\nreceive_records: %s: %s (%s)\n", what,
                 std::string(velmo::message(status)).c_str(),
                 std::string(velmo::name(status)).c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: receive_records DEVICE\n");
        return 2;
    }
    auto line = velmo::Line::open(argv[1], kReadTimeout);
    if (!line) {
        std::fprintf(stderr, "receive_records: cannot open %s: %s\n", argv[1],
                     line.error().message().c_str());
        return 1;
    }
    if (const auto opened = line->handshake_receive(); !opened) {
        return fail("no handshake", opened.error());
    }
    for (int count = 0;; ++count) {
        auto record = line->receive(show_progress);
        if (!record) return fail("receiving failed", record.error());
        std::fprintf(stderr, "\r");
        if (record->format() == VELMO_FMT_END) {
            std::printf("%d records\n", count);
            return 0;
        }
        list(*record);
    }
}
