// SPDX-License-Identifier: MIT
// Test kit for the record-file tests: what a test needs to interpose a
// system call of the C library, watching the calls a write makes or making
// one of them fail.
#ifndef VELMO_TEST_INTERPOSING_HPP
#define VELMO_TEST_INTERPOSING_HPP

#include <dlfcn.h>
#include <string>
#include <unistd.h>

namespace velmo::test {

// The path a descriptor of this process names; empty when it names none.
inline std::string path_of(int fd) {
    char target[4096];
    const ssize_t n =
        readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    return n < 0 ? std::string() : std::string(target, static_cast<std::size_t>(n));
}

// The C library's own `name`, which an interposed function forwards to.
template <class F> F real(const char* name) { return reinterpret_cast<F>(dlsym(RTLD_NEXT, name)); }

} // namespace velmo::test

#endif
