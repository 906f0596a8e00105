// SPDX-License-Identifier: MIT
// velmo_bench: what the library adds to a transfer, measured beside what
// the system calls, the line and the protocol themselves cost.
//
//     velmo_bench [--quick] [--only SECTION]
//
// Prints one Markdown table of figures per measurement; the counts the
// protocol fixes are asserted by census_test, not here. Exits 0 when every
// transfer ended as the exchange says, 1 when one did not, 2 on a usage error.
#include <cstring>
#include <iostream>
#include <string>

#include "sections.hpp"

namespace {

using namespace velmo::bench;

constexpr const char* kUsage = "usage: velmo_bench [--quick] [--only SECTION]\n"
                               "  --quick         a smoke run of a few seconds: few repetitions,\n"
                               "                  only the shortest record at line speed\n"
                               "  --only SECTION  one of overhead, line, dead, memory, calls\n";

constexpr const char* kSections[] = {"overhead", "line", "dead", "memory", "calls"};

bool is_section(const std::string& name) {
    for (const char* s : kSections) {
        if (name == s) return true;
    }
    return false;
}

void run(const Settings& settings, const std::string& only) {
    std::vector<Transfer> transfers = standard_transfers();
    const auto wanted = [&](const char* section) { return only.empty() || only == section; };
    std::cout << "# velmo_bench" << (settings.quick ? " (quick run)" : "") << '\n';
    if (wanted("overhead")) loop_overhead(transfers, settings, std::cout);
    if (wanted("line")) line_speed(transfers, settings, std::cout);
    if (wanted("dead")) dead_peer(transfers, settings, std::cout);
    if (wanted("memory")) memory(transfers, std::cout);
    if (wanted("calls")) system_calls(transfers, std::cout);
}

} // namespace

int main(int argc, char** argv) {
    Settings settings;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            settings.quick = true;
        } else if (std::strcmp(argv[i], "--only") == 0) {
            if (i + 1 == argc || !is_section(argv[i + 1])) {
                std::cerr << "velmo_bench: --only needs one of the sections below\n" << kUsage;
                return 2;
            }
            only = argv[++i];
        } else if (std::strcmp(argv[i], "--help") == 0) {
            std::cout << kUsage;
            return 0;
        } else {
            std::cerr << "velmo_bench: unknown argument '" << argv[i] << "'\n" << kUsage;
            return 2;
        }
    }
    try {
        run(settings, only);
    } catch (const std::exception& e) {
        std::cerr << "velmo_bench: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
