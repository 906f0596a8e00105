// SPDX-License-Identifier: MIT
// Test support for velmo doctor: the command run as a process, a
// pseudo-terminal that only the tool holds, and findings as the lines doctor
// prints them.
#ifndef VELMO_TEST_DOCTOR_RIG_HPP
#define VELMO_TEST_DOCTOR_RIG_HPP

#include <string>
#include <vector>

#include "hardware/doctor.hpp"
#include "process.hpp"
#include "pty_pair.hpp"
#include "tool_rig.hpp"

namespace velmo::test {

// velmo doctor with these arguments, run to its end.
inline Finished doctor(std::vector<std::string> args) {
    args.insert(args.begin(), "doctor");
    return run(tool(args));
}

// A pseudo-terminal that no process but the tool holds: the pair's own
// slave descriptor closed.
struct LonePty {
    LonePty() { pair.close_slave(); }
    const std::string& path() const { return pair.path(); }
    velmo::pty::PtyPair pair;
};

// The findings' lines, each ended with a newline, as doctor prints them.
inline std::string lines_of(const std::vector<velmo::hardware::Finding>& findings) {
    std::string out;
    for (const velmo::hardware::Finding& finding : findings) {
        out += velmo::hardware::to_line(finding) + "\n";
    }
    return out;
}

} // namespace velmo::test

#endif
