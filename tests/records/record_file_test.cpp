// SPDX-License-Identifier: MIT
// Record files: what a file must hold to be read, the names records are
// written under, and a write that is whole and on the disk or not there.
#include "pty_pair.hpp"
#include "record_file.hpp"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <new>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "interposing.hpp"
#include "process.hpp"
#include "support/counting.hpp"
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

// ---- The calls a write makes, seen by interposing them --------------------

struct FileCall {
    // "fsync" or "rename". Both kinds of rename are noted under the one word, so a test expects
    // the same sequence with and without overwrite.
    std::string call;
    std::string path; // what the descriptor or the first path names
    bool operator==(const FileCall&) const = default;
};

// Points at a vector local to the test, which must clear it before that vector goes. There is no
// lock, so the watched write has to run on a single thread.
std::vector<FileCall>* g_calls = nullptr; // set only while a test watches

} // namespace

// Defined in the program, this takes the place of the C library's function for the whole process
// and forwards to it. The path is looked up before forwarding, while the descriptor's file still
// has the name it was flushed under: for the new record that is the temporary one, as the rename
// comes later.
extern "C" int fsync(int fd) {
    if (g_calls != nullptr) g_calls->push_back({"fsync", path_of(fd)});
    return real<int (*)(int)>("fsync")(fd);
}

extern "C" int rename(const char* from, const char* to) {
    // The destination is noted exactly as it was passed, so a relative name stays relative here,
    // while path_of() gives absolute paths.
    if (g_calls != nullptr) g_calls->push_back({"rename", fs::path(to).string()});
    return real<int (*)(const char*, const char*)>("rename")(from, to);
}

// The rename that never replaces a file, as a write without overwrite
// makes it.
extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                         unsigned int flags) {
    if (g_calls != nullptr) g_calls->push_back({"rename", fs::path(to).string()});
    return real<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2")(
        from_dir, from, to_dir, to, flags);
}

namespace {

// The message of the RecordFileError that `call` throws; "(none)" when it
// throws none.
template <class Call> std::string refusal_of(Call call) {
    // Only RecordFileError counts as a refusal. Another exception passes through and fails the
    // test, so a wrong error type cannot look like a message.
    try {
        call();
    } catch (const RecordFileError& e) {
        return e.what();
    }
    return "(none)";
}

class RecordFiles : public ::testing::Test {
  protected:
    // Needed when a write throws: the test is then left before its own reset, and the pointer
    // would outlive the vector for the next test's calls.
    void TearDown() override { g_calls = nullptr; }

    static Record text(std::string_view name, std::string_view payload) {
        Record record =
            Record::text(name, {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()});
        // Done here for every record, so that its header block is generated before a test takes
        // the file bytes or writes it.
        velmo_hdr_generate(record.get());
        return record;
    }

    // Must stay declared before dir_: members are initialised in this order, and fs::canonical()
    // needs the directory to exist.
    const TempDir scratch_;
    // The paths a write names are compared with it, links resolved.
    const fs::path dir_ = fs::canonical(scratch_.path());
};

TEST_F(RecordFiles, AWrittenRecordReadsBackAsTheSameRecord) {
    const Record sent = text("HELLO", "Hello");
    const fs::path file = dir_ / velmo::records::record_file_name(sent);
    velmo::records::write_record_file(file, sent, false);

    EXPECT_EQ(file.filename(), "HELLO.txt");
    EXPECT_EQ(read_bytes(file), velmo::records::record_file_bytes(sent));
    const Record back = velmo::records::read_record_file(file);
    EXPECT_EQ(back.format(), VELMO_FMT_TXT);
    EXPECT_EQ(back.datatype(), VELMO_DT_PG);
    EXPECT_EQ(back.name(), "HELLO");
    EXPECT_EQ(back.hlength(), 49);
    ASSERT_EQ(back.length(), 5u);
    EXPECT_EQ(std::string(back.payload().begin(), back.payload().end()), "Hello");
    // The check byte brings the payload's sum to 0 modulo 256. "Hello" adds up to 500, which
    // leaves 244, so the byte is 256 - 244 = 12. The cast turns the 256 of a sum that is already a
    // multiple into 0.
    EXPECT_EQ(back.crc(), static_cast<uint8_t>(0x100 - ('H' + 'e' + 'l' + 'l' + 'o') % 0x100));
}

// A file is read a chunk at a time: a record many chunks long, up to
// within a few bytes of the longest a file may hold, comes back whole.
TEST_F(RecordFiles, ARecordManyChunksLongReadsBackWhole) {
    // A file is the 49-byte block and the payload, so the first length makes a file of exactly
    // 4096 bytes and the second runs 49 past that. 65533 is 0xFFFF - 2, the most a size field can
    // announce.
    for (const std::size_t length :
         {std::size_t{4096 - 49}, std::size_t{4096}, std::size_t{65533}}) {
        std::string payload(length, 'x');
        // A last byte unlike the others shows a tail that was lost or replaced, which a row of
        // equal bytes could hide.
        payload.back() = 'y';
        const Record sent = text("LONG", payload);
        const fs::path file = dir_ / velmo::records::record_file_name(sent);
        // All three rounds write the same file name, so overwrite has to be on.
        velmo::records::write_record_file(file, sent, true);
        const Record back = velmo::records::read_record_file(file);
        EXPECT_EQ(std::string(back.payload().begin(), back.payload().end()), payload) << length;
    }
}

TEST_F(RecordFiles, BytesThatAreNotOneRecordAreRefusedWithTheReason) {
    // A text without payload is just its block, 49 bytes, which the cases below cut at chosen
    // places. Eight bytes are refused as too short to tell the kind; with nine the kind is known,
    // and the message can say how many of the 49 are there.
    const Bytes text_block = velmo::records::record_file_bytes(text("A", ""));
    // As long as a whole text block, so the length cannot be the reason for the refusal.
    Bytes unknown(49, 0xFF);
    Bytes longer = velmo::records::record_file_bytes(text("A", "xy"));
    longer.push_back('z');
    // clang-format off
    const struct { const char* label; Bytes bytes; const char* reason; } cases[] = {
        {"empty",              {},                                       "too short to hold a header block (0 bytes)"},
        {"eight bytes",        Bytes(text_block.begin(), text_block.begin() + 8), "too short to hold a header block (8 bytes)"},
        {"unknown kind",       unknown,                                  "its header block matches no kind of record"},
        {"nine bytes",         Bytes(text_block.begin(), text_block.begin() + 9), "shorter than its header block (9 of 49 bytes)"},
        {"cut block",          Bytes(text_block.begin(), text_block.begin() + 40), "shorter than its header block (40 of 49 bytes)"},
        {"one byte short",     Bytes(text_block.begin(), text_block.begin() + 48), "shorter than its header block (48 of 49 bytes)"},
        {"payload too long",   longer,                                   "its header block announces 2 payload bytes but 3 follow"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(refusal_of([&] { (void)velmo::records::parse_record(c.bytes); }), c.reason);
    }
}

TEST_F(RecordFiles, EachAllocationOfAParseFailingInTurnEndsInTheRecordOrARefusal) {
    const Bytes file = velmo::records::record_file_bytes(text("HELLO", "Hello"));
    bool name_refused = false;
    // Round n makes the nth counted allocation fail. The loop has no upper bound of its own: it
    // ends with the first round in which the parse needs fewer than n allocations, so nothing
    // failed and the record must come out whole.
    for (std::size_t n = 1;; ++n) {
        SCOPED_TRACE(n);
        std::string outcome;
        const velmo::test::Counted run = velmo::test::count_calls(
            [&] {
                try {
                    outcome = velmo::records::parse_record(file).name();
                } catch (const RecordFileError& e) {
                    outcome = e.what();
                } catch (const std::bad_alloc&) {
                    outcome = "no memory";
                }
                return 0;
            },
            n);
        if (!run.counts.failed) {
            EXPECT_EQ(outcome, "HELLO");
            break;
        }
        EXPECT_TRUE(outcome == "no memory" || outcome == "no memory for its name") << outcome;
        // Remembers that the name's allocation had its turn. Without this the test would also pass
        // if that allocation were never among those counted.
        name_refused = name_refused || outcome == "no memory for its name";
    }
    EXPECT_TRUE(name_refused) << "the name's own allocation was never the one that failed";
}

// An encoded byte becomes a percent sign and two capital hex digits, so "/" (0x2F) gives %2F. A
// dash is encoded only in first place, and the percent sign itself always, which keeps "%00" apart
// from the empty name. "A\x01" "B" is written as two literals because a single one would read the
// B as another hex digit.
TEST_F(RecordFiles, NamesKeepLettersDigitsDashAndUnderscoreAndEncodeTheRest) {
    // clang-format off
    const struct { const char* name; const char* file; } cases[] = {
        {"HELLO",    "HELLO.txt"},
        {"a-b_9",    "a-b_9.txt"},
        {"A/B",      "A%2FB.txt"},
        {"..",       "%2E%2E.txt"},
        {".profile", "%2Eprofile.txt"},  // never hidden
        {"-rf",      "%2Drf.txt"},       // never taken for an option
        {"-",        "%2D.txt"},
        {"a-",       "a-.txt"},
        {"--x",      "%2D-x.txt"},
        {"50%",      "50%25.txt"},
        {"%00",      "%2500.txt"},       // not the stem of the record without a name
        {"record",   "record.txt"},
        {"A B",      "A%20B.txt"},
        {"~",        "%7E.txt"},
        {"*?",       "%2A%3F.txt"},
        {"\x1b[2J",  "%1B%5B2J.txt"},
        {"A\x01" "B", "A%01B.txt"},
        {"\xff\x80", "%FF%80.txt"},
        {"",         "%00.txt"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(velmo::records::record_file_name(text(c.name, "x")), c.file);
    }
}

TEST_F(RecordFiles, ARecordWithoutANameAndOneNamedRecordAreTwoFiles) {
    const Record unnamed = text("", "first");
    const Record named = text("record", "second");
    for (const Record* r : {&unnamed, &named}) {
        // Written without overwrite, so if both names led to one file the second write would
        // throw.
        velmo::records::write_record_file(dir_ / velmo::records::record_file_name(*r), *r, false);
    }
    EXPECT_EQ(read_bytes(dir_ / "%00.txt"), velmo::records::record_file_bytes(unnamed));
    EXPECT_EQ(read_bytes(dir_ / "record.txt"), velmo::records::record_file_bytes(named));
    // The name comes from the header block and not from the file name, so the stem %00 reads back
    // as an empty name.
    EXPECT_EQ(velmo::records::read_record_file(dir_ / "%00.txt").name(), "");
}

// The refusal of reading `file`, bounded: a read that still waits after a
// while is released by opening `file` for writing (which ends a wait on a
// named pipe) and reported.
std::string refusal_of_reading(const fs::path& file) {
    // The read gets a thread of its own, so that one that blocks can be noticed and released from
    // here.
    auto reading = std::async(std::launch::async, [&] {
        return refusal_of([&] { (void)velmo::records::read_record_file(file); });
    });
    if (reading.wait_for(std::chrono::seconds(5)) == std::future_status::ready)
        return reading.get();
    // With O_NONBLOCK this open cannot block in its turn when a pipe has no reader. If the read is
    // waiting for a writer, the open lets it through and the close gives it the end of the file.
    const int writer = open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) close(writer);
    // The thread uses `file` by reference, so it must have ended before this function returns.
    reading.wait();
    return "(still waiting after 5 s)";
}

TEST_F(RecordFiles, WhatIsNoFileIsNamedAsWhatItIs) {
    // Reading a serial line or a named pipe as a file would wait for ever.
    const velmo::pty::PtyPair line;
    const fs::path pipe = dir_ / "pipe.txt";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    const fs::path socket_file = dir_ / "socket.txt";
    // Bound but never listening: bind() is what makes the socket file, and opening such a file
    // fails with ENXIO, the "No such device or address" expected below.
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // copy() adds no terminating zero. It comes from the zeroed address and the one byte left free
    // at the end.
    socket_file.string().copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // clang-format off
    std::vector<std::pair<fs::path, std::string>> cases = {
        {dir_,                 dir_.string() + " is a directory, not a record file"},
        {line.path(),          line.path() + " is a character device, not a record file"},
        {pipe,                 pipe.string() + " is a named pipe, not a record file"},
        {socket_file,          "cannot read " + socket_file.string() + ": No such device or address"},
        {dir_ / "missing.txt", "cannot read " + (dir_ / "missing.txt").string() + ": No such file or directory"},
    };
    // clang-format on
    // Only a process that may make device nodes can show a disk.
    const fs::path disk = dir_ / "disk.txt";
    // Without the privilege mknod() fails and the case is left out; the others still run.
    if (mknod(disk.c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0) {
        cases.emplace_back(disk, disk.string() + " is a block device, not a record file");
    }
    for (const auto& [file, message] : cases) {
        SCOPED_TRACE(file);
        EXPECT_EQ(refusal_of_reading(file), message);
    }
    close(listener);
}

TEST_F(RecordFiles, ABareFileNameIsWrittenAndFlushedInTheCurrentDirectory) {
    const fs::path before = fs::current_path();
    // The current directory belongs to the whole process. It is set back before the first check,
    // so that an ASSERT that returns early cannot leave later tests in a directory that is about
    // to be removed.
    fs::current_path(dir_);
    std::vector<FileCall> calls;
    g_calls = &calls;
    velmo::records::write_record_file("HELLO.txt", text("HELLO", "Hello"), false);
    g_calls = nullptr;
    const std::string name(velmo::records::read_record_file("HELLO.txt").name());
    fs::current_path(before);

    EXPECT_EQ(name, "HELLO");
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(fs::path(calls[0].path).parent_path(), dir_) << "the temporary file beside it";
    EXPECT_EQ(calls[1], (FileCall{"rename", "HELLO.txt"}));
    // A bare name has no parent path, yet the directory flushed has to be the current one. The
    // descriptor's link shows it as an absolute path.
    EXPECT_EQ(calls[2], (FileCall{"fsync", dir_.string()}));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(RecordFiles, AnExistingFileIsKeptUnlessOverwriteIsAsked) {
    const fs::path file = dir_ / "HELLO.txt";
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the write looks at it.
    std::ofstream(file) << "mine";
    EXPECT_THROW(velmo::records::write_record_file(file, text("HELLO", "new"), false),
                 RecordFileError);
    EXPECT_EQ(read_bytes(file), (Bytes{'m', 'i', 'n', 'e'}));

    velmo::records::write_record_file(file, text("HELLO", "new"), true);
    EXPECT_EQ(read_bytes(file), velmo::records::record_file_bytes(text("HELLO", "new")));
}

TEST_F(RecordFiles, AWriteThatFailsHalfwayLeavesNoFileBehind) {
    // A file size limit stops the write after 10 bytes (EFBIG), even for root.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ ends the process. Ignored, it lets the write return EFBIG, which the code
    // under test can report.
    const auto old_handler = signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // Only the soft limit is lowered. The hard one stays as it was, so that a process without
    // privileges can raise the limit again afterwards.
    small.rlim_cur = 10;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    EXPECT_THROW(velmo::records::write_record_file(dir_ / "HELLO.txt",
                                                   text("HELLO", std::string(100, 'x')), false),
                 RecordFileError);
    // The limit holds for every file the process writes, so it is lifted before anything else is
    // done.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, old_handler);
    EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(RecordFiles, AFileThatCannotBeMadeIsToldWithTheReasonAndLeavesNothing) {
    // A directory in the record's place: a file beside it can be made, but cannot be renamed over
    // it even with overwrite on. The other case fails earlier, since the parent directory does not
    // exist and no temporary file can be created there.
    fs::create_directory(dir_ / "HELLO.txt");
    const fs::path missing = dir_ / "missing" / "HELLO.txt";
    // clang-format off
    const struct { fs::path file; std::string message; } cases[] = {
        {missing,            "cannot create a file beside " + missing.string() + ": No such file or directory"},
        {dir_ / "HELLO.txt", "cannot write " + (dir_ / "HELLO.txt").string() + ": Is a directory"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        try {
            velmo::records::write_record_file(c.file, text("HELLO", "x"), true);
            ADD_FAILURE() << "written";
        } catch (const RecordFileError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1)
        << "no temporary file beside the directory";
    // The record must not have been moved into the directory either.
    EXPECT_TRUE(fs::is_empty(dir_ / "HELLO.txt"));
}

TEST_F(RecordFiles, TheRecordReachesTheDiskBeforeItsNameAndTheNameAfterIt) {
    const fs::path file = dir_ / "HELLO.txt";
    std::vector<FileCall> calls;
    g_calls = &calls;
    velmo::records::write_record_file(file, text("HELLO", "Hello"), false);
    g_calls = nullptr;

    // Checked with ASSERT because the lines below index the three calls. Their order is what
    // survives a crash: if the rename came before the first flush, the name could stand for a file
    // with missing contents, and without the last flush the new name itself could be lost.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].call, "fsync");
    EXPECT_EQ(fs::path(calls[0].path).parent_path(), dir_) << "the temporary file beside it";
    // At the time of the flush the data must still be under its temporary name.
    EXPECT_NE(calls[0].path, file.string());
    EXPECT_EQ(calls[1], (FileCall{"rename", file.string()}));
    EXPECT_EQ(calls[2], (FileCall{"fsync", dir_.string()}));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

} // namespace

namespace {

TEST_F(RecordFiles, AFileLongerThanAnyRecordIsRefusedWithoutReadingItAll) {
    const fs::path file = dir_ / "huge.txt";
    Bytes bytes = velmo::records::record_file_bytes(text("HUGE", "x"));
    // The longest file allowed is the 49-byte block and 0xFFFF more, 65584 bytes; this one is
    // 65585. Its header announces a payload of 1 byte, so the expected message also shows that the
    // length is refused before the block is compared with what follows it.
    bytes.resize(49 + 0xFFFF + 1, 'x');
    write_bytes(file, bytes);
    EXPECT_EQ(refusal_of([&] { (void)velmo::records::read_record_file(file); }),
              file.string() + " is not a record file: it is longer than any record");
}

} // namespace
