// SPDX-License-Identifier: MIT
// Record files when the system fails a call: a write ends with the whole new
// record in place or the old file untouched and nothing else left, a read
// ends with the record or a reason; either way with no descriptor left open.
// Each failure is made by interposing the call and striking only the file it
// is aimed at.
#include "record_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "interposing.hpp"
#include "process.hpp"
#include "velmo.h"

namespace {

namespace fs = std::filesystem;
using velmo::Record;
using velmo::records::RecordFileError;
using velmo::test::path_of;
using velmo::test::read_bytes;
using velmo::test::real;
using velmo::test::TempDir;
using velmo::test::write_bytes;
using Bytes = std::vector<uint8_t>;

enum class Call { open, read, writev, fsync, close };

// Which file a fault strikes.
enum class Target {
    temporary, // the hidden file a write makes beside the record file
    directory, // the directory that holds the record file
    record,    // the record file itself
};

// A call made to fail with `error` (0: to do one byte of its work and
// succeed) on the `times` next calls aimed at `target` (-1: on every one).
struct Fault {
    Call call;
    Target target;
    int error;
    int times;
};

struct Armed {
    Fault fault;
    fs::path dir; // the directory the test's record file is in
};
Armed* g_armed = nullptr; // set only while a test makes a call fail

bool aimed_at(Target target, const fs::path& dir, const fs::path& path) {
    const std::string name = path.filename().string();
    switch (target) {
    case Target::temporary:
        return path.parent_path() == dir && name.starts_with(".") && name.ends_with(".part");
    case Target::directory:
        return path == dir;
    case Target::record:
        return path == dir / "HELLO.txt";
    }
    return false;
}

// Whether this call of `call` on `path` is struck; counts it when it is.
bool strikes(Call call, const fs::path& path) {
    if (g_armed == nullptr || g_armed->fault.call != call || g_armed->fault.times == 0) {
        return false;
    }
    if (!aimed_at(g_armed->fault.target, g_armed->dir, path)) return false;
    if (g_armed->fault.times > 0) --g_armed->fault.times;
    return true;
}

int fail_with(int error) {
    errno = error;
    return -1;
}

// A file left by an earlier process under the very name a write tries: longer
// than any record the tests write, so that using it would show.
const Bytes kLeftover(300, 'L');

} // namespace

extern "C" int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    const auto real_open = real<int (*)(const char*, int, ...)>("open");
    if (strikes(Call::open, path)) {
        if (g_armed->fault.error != EEXIST) return fail_with(g_armed->fault.error);
        // The name is taken for real, so that the open itself finds it so.
        const int leftover = real_open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (leftover >= 0) {
            (void)!write(leftover, kLeftover.data(), kLeftover.size());
            close(leftover);
        }
    }
    return real_open(path, flags, mode);
}

extern "C" ssize_t read(int fd, void* buffer, size_t size) {
    const auto real_read = real<ssize_t (*)(int, void*, size_t)>("read");
    if (g_armed == nullptr || !strikes(Call::read, path_of(fd))) {
        return real_read(fd, buffer, size);
    }
    if (g_armed->fault.error != 0) return fail_with(g_armed->fault.error);
    return real_read(fd, buffer, std::min<std::size_t>(size, 1));
}

extern "C" ssize_t writev(int fd, const iovec* parts, int count) {
    const auto real_writev = real<ssize_t (*)(int, const iovec*, int)>("writev");
    if (g_armed == nullptr || !strikes(Call::writev, path_of(fd))) {
        return real_writev(fd, parts, count);
    }
    if (g_armed->fault.error != 0) return fail_with(g_armed->fault.error);
    const iovec one{parts[0].iov_base, std::min<std::size_t>(parts[0].iov_len, 1)};
    return real_writev(fd, &one, 1);
}

extern "C" int fsync(int fd) {
    if (g_armed != nullptr && strikes(Call::fsync, path_of(fd))) {
        return fail_with(g_armed->fault.error);
    }
    return real<int (*)(int)>("fsync")(fd);
}

extern "C" int close(int fd) {
    // A close that fails has still released the descriptor.
    const bool struck = g_armed != nullptr && strikes(Call::close, path_of(fd));
    const int closed = real<int (*)(int)>("close")(fd);
    return struck ? fail_with(g_armed->fault.error) : closed;
}

namespace {

std::size_t open_descriptors() {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

class FailingCalls : public ::testing::Test {
  protected:
    void TearDown() override { g_armed = nullptr; }

    static Record text(std::string_view name, std::string_view payload) {
        Record record =
            Record::text(name, {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()});
        velmo_hdr_generate(record.get());
        return record;
    }

    // The message of the RecordFileError that `call` throws with `fault`
    // armed, "(none)" when it throws none; no descriptor may stay open.
    template <class Call> std::string refusal_with(const Fault& fault, Call call) {
        const std::size_t descriptors = open_descriptors();
        Armed armed{fault, dir_};
        std::string refusal = "(none)";
        g_armed = &armed;
        try {
            call();
        } catch (const RecordFileError& e) {
            refusal = e.what();
        }
        g_armed = nullptr;
        EXPECT_EQ(open_descriptors(), descriptors) << "a descriptor left open";
        return refusal;
    }

    const TempDir scratch_;
    const fs::path dir_ = fs::canonical(scratch_.path());
    const fs::path file_ = dir_ / "HELLO.txt";
};

TEST_F(FailingCalls, AWriteEndsWithTheWholeRecordOrTheOldFileAndNothingElse) {
    const Bytes old{'o', 'l', 'd'};
    const Record record = text("HELLO", "Hello");
    const Bytes whole = velmo::records::record_file_bytes(record);
    const std::string file = file_.string();
    const std::string unflushed =
        file + " was written but its directory could not be flushed to the disk: ";
    enum Holds { kOld, kNew };
    // clang-format off
    const struct { const char* label; Fault fault; std::string message; Holds holds; int leftovers; } cases[] = {
        {"write interrupted",        {Call::writev, Target::temporary, EINTR,  1},   "(none)", kNew, 0},
        {"a byte per write",         {Call::writev, Target::temporary, 0,      -1},  "(none)", kNew, 0},
        {"disk full",                {Call::writev, Target::temporary, ENOSPC, 1},   "cannot write " + file + ": No space left on device", kOld, 0},
        {"file flush fails",         {Call::fsync,  Target::temporary, EIO,    1},   "cannot write " + file + ": Input/output error", kOld, 0},
        {"file close fails",         {Call::close,  Target::temporary, EIO,    1},   "cannot write " + file + ": Input/output error", kOld, 0},
        {"first name taken",         {Call::open,   Target::temporary, EEXIST, 1},   "(none)", kNew, 1},
        {"99 names taken",           {Call::open,   Target::temporary, EEXIST, 99},  "(none)", kNew, 99},
        {"every name taken",         {Call::open,   Target::temporary, EEXIST, -1},  "cannot create a file beside " + file + ": File exists", kOld, 100},
        {"directory cannot open",    {Call::open,   Target::directory, EMFILE, 1},   unflushed + "Too many open files", kNew, 0},
        {"directory flush fails",    {Call::fsync,  Target::directory, EIO,    1},   unflushed + "Input/output error", kNew, 0},
        {"directory has no flush",   {Call::fsync,  Target::directory, EINVAL, 1},   "(none)", kNew, 0},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        for (const auto& entry : fs::directory_iterator(dir_)) fs::remove(entry);
        write_bytes(file, old);

        EXPECT_EQ(
            refusal_with(c.fault, [&] { velmo::records::write_record_file(file_, record, true); }),
            c.message);
        EXPECT_EQ(read_bytes(file), c.holds == kNew ? whole : old);
        int leftovers = 0;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            if (entry.path() == file_) continue;
            EXPECT_EQ(read_bytes(entry.path()), kLeftover) << entry.path() << " is no leftover";
            ++leftovers;
        }
        EXPECT_EQ(leftovers, c.leftovers) << "leftovers are kept, and nothing else is left";
    }
}

// A virtual device keeps what it took in the system's cache: a disk that
// cannot flush does not fail it, since nothing is flushed.
TEST_F(FailingCalls, AWriteKeptInTheCacheFlushesNothing) {
    const Record record = text("HELLO", "Hello");
    for (const Target target : {Target::temporary, Target::directory}) {
        const auto keep = [&] {
            velmo::records::write_record_file(file_, record, true,
                                              velmo::records::Durability::cached);
        };
        EXPECT_EQ(refusal_with({Call::fsync, target, EIO, -1}, keep), "(none)");
        EXPECT_EQ(read_bytes(file_.string()), velmo::records::record_file_bytes(record));
    }
}

TEST_F(FailingCalls, AReadEndsWithTheRecordOrTheReason) {
    const std::string file = file_.string();
    // clang-format off
    const struct { const char* label; Fault fault; std::string message; } cases[] = {
        {"read interrupted",   {Call::read, Target::record, EINTR,  1},  "(none)"},
        {"a byte per read",    {Call::read, Target::record, 0,      -1}, "(none)"},
        {"read fails",         {Call::read, Target::record, EIO,    1},  "cannot read " + file + ": Input/output error"},
        {"no permission",      {Call::open, Target::record, EACCES, 1},  "cannot read " + file + ": Permission denied"},
    };
    // clang-format on
    velmo::records::write_record_file(file_, text("HELLO", "Hello"), false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string name = "(none)";
        EXPECT_EQ(
            refusal_with(c.fault, [&] { name = velmo::records::read_record_file(file_).name(); }),
            c.message);
        EXPECT_EQ(name, c.message == "(none)" ? "HELLO" : "(none)");
    }
}

} // namespace
