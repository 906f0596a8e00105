// SPDX-License-Identifier: MIT
// The two lines a target that talks to a peer can run on, and what an input
// left on the line, so that the replay can hold one line against the other.
// The library's fuzz line and the virtual device's fuzz line each provide
// these; a program links one of them.
#ifndef VELMO_FUZZ_LINE_KIND_HPP
#define VELMO_FUZZ_LINE_KIND_HPP

#include <string>

namespace velmo::fuzz {

enum class LineKind {
    pty,    // a real pseudo-terminal: every byte a system call
    memory, // the same calls answered in memory, for fuzzing at speed
};

// Chooses the line for the inputs that follow; the fuzzers run on memory.
void use_line(LineKind kind);

// What the last input left on the line, as text: the bytes written to the
// peer, how many of the peer's bytes were read, and whatever else the two
// lines must agree on.
std::string last_exchange();

} // namespace velmo::fuzz

#endif
