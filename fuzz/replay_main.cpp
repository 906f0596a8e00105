// SPDX-License-Identifier: MIT
// Replays fuzz inputs through a target without libFuzzer, so that the seed
// corpus runs as ordinary tests under any compiler. Arguments: files or
// folders of inputs.
//
// Built with VELMO_FUZZ_LINES (targets that talk to a peer), it first takes
// the line to replay on:
//   --line pty      the real pseudo-terminal (the default);
//   --line memory   the memory line the fuzzers run on;
//   --line compare  each input on both, failing when the two lines leave
//                   different exchanges (bytes written, bytes read, ...).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#ifdef VELMO_FUZZ_LINES
#include "line_kind.hpp"
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> inputs_in(const fs::path& path) {
    std::vector<fs::path> found;
    if (fs::is_directory(path)) {
        for (const auto& entry : fs::directory_iterator(path)) {
            if (entry.is_regular_file()) found.push_back(entry.path());
        }
        std::sort(found.begin(), found.end());
    } else {
        found.push_back(path);
    }
    return found;
}

bool read_input(const fs::path& path, std::vector<uint8_t>& bytes) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(file), {});
    return true;
}

void run(const std::vector<uint8_t>& bytes) { LLVMFuzzerTestOneInput(bytes.data(), bytes.size()); }

#ifdef VELMO_FUZZ_LINES
using velmo::fuzz::LineKind;

enum class Mode { pty, memory, compare };

bool take_mode(int& argc, char**& argv, Mode& mode) {
    if (argc < 3 || std::strcmp(argv[1], "--line") != 0) return true;
    const std::string name = argv[2];
    argc -= 2;
    argv += 2;
    if (name == "pty") {
        mode = Mode::pty;
    } else if (name == "memory") {
        mode = Mode::memory;
    } else if (name == "compare") {
        mode = Mode::compare;
    } else {
        std::fprintf(stderr, "--line takes pty, memory or compare, not %s\n", name.c_str());
        return false;
    }
    return true;
}

bool replay(const std::vector<uint8_t>& bytes, Mode mode) {
    if (mode != Mode::compare) {
        velmo::fuzz::use_line(mode == Mode::pty ? LineKind::pty : LineKind::memory);
        run(bytes);
        return true;
    }
    velmo::fuzz::use_line(LineKind::pty);
    run(bytes);
    const std::string on_pty = velmo::fuzz::last_exchange();
    velmo::fuzz::use_line(LineKind::memory);
    run(bytes);
    const std::string in_memory = velmo::fuzz::last_exchange();
    if (on_pty == in_memory) return true;
    std::printf("the lines disagree.\non the pty line:\n%s\non the memory line:\n%s\n",
                on_pty.c_str(), in_memory.c_str());
    return false;
}
#else
enum class Mode { plain };

bool take_mode(int&, char**&, Mode&) { return true; }

bool replay(const std::vector<uint8_t>& bytes, Mode) {
    run(bytes);
    return true;
}
#endif

} // namespace

int main(int argc, char** argv) {
    Mode mode{};
    if (!take_mode(argc, argv, mode)) return 2;
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s INPUT_OR_FOLDER...\n", argv[0]);
        return 2;
    }
    std::size_t replayed = 0;
    std::size_t disagreed = 0;
    for (int i = 1; i < argc; ++i) {
        if (!fs::exists(argv[i])) {
            std::fprintf(stderr, "no such input: %s\n", argv[i]);
            return 2;
        }
        for (const fs::path& input : inputs_in(argv[i])) {
            std::vector<uint8_t> bytes;
            if (!read_input(input, bytes)) return 2;
            std::printf("replaying %s (%zu bytes)\n", input.c_str(), bytes.size());
            std::fflush(stdout);
            if (!replay(bytes, mode)) ++disagreed;
            ++replayed;
        }
    }
    if (replayed == 0) {
        std::fprintf(stderr, "no inputs found\n");
        return 2;
    }
    std::printf("replayed %zu inputs\n", replayed);
    if (disagreed > 0) {
        std::printf("%zu of them left different exchanges on the two lines\n", disagreed);
        return 1;
    }
    return 0;
}
