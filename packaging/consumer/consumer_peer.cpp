// SPDX-License-Identifier: MIT
// An application's test with the installed virtual device: start it on a
// pseudo-terminal, send it two records with velmo.hpp, read back what it
// kept. No hardware, no other process.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <velmo.hpp>
#include <velmo/virtual_device.hpp>

int main() {
    velmo::peer::Options options; // a temporary store, removed with the device
    options.role = velmo::peer::Role::Receive;
    velmo::peer::VirtualDevice device(options);
    device.start();

    auto line = velmo::Line::open(device.path().c_str(), velmo::LineTimeout{20});
    if (!line || !line->handshake_send()) {
        std::fprintf(stderr, "consumer_peer: no handshake with the virtual device\n");
        return 1;
    }
    std::vector<velmo::Record> records;
    records.push_back(velmo::Record::text("HELLO", "Hello"));
    records.push_back(velmo::Record::single_value("X", 42));
    line->send_all(records).value();
    device.wait_for_sessions(1, std::chrono::seconds(5));
    device.stop();

    std::vector<std::string> kept;
    for (const auto& entry : std::filesystem::directory_iterator(device.store())) {
        kept.push_back(entry.path().filename().string());
    }
    std::printf("consumer_peer: the device kept %zu records\n", kept.size());
    return device.completed_sessions() == 1 && kept.size() == 2 ? 0 : 1;
}
