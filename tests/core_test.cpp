// libvelmo-core's C interface as an application meets it: text handed out
// as snprintf() does, problems filled (or not asked for), records owned by
// the caller, files never overwritten unasked, and transfers on a real
// pseudo-terminal that keep the caller's future field and tell a stop by
// the caller from a failure.
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <termios.h>
#include <unistd.h>

#include "support/blocks.hpp"
#include "support/pty_line.hpp"
#include "velmo-core.h"
#include "wire.hpp"

namespace {

namespace fs = std::filesystem;
using velmo::test::Bytes;

class TempDir {
  public:
    TempDir() {
        char pattern[] = "/tmp/velmo-core-test-XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// A record the test owns, cleared by the core at the end.
struct OwnRecord {
    velmodata d{};
    ~OwnRecord() { velmocore_record_clear(&d); }
};

TEST(CoreText, IsHandedOutAsSnprintfDoes) {
    char out[6];
    // The whole length comes back; at most size - 1 bytes and a NUL go out.
    EXPECT_EQ(velmocore_shown_name("HELLOS", out, sizeof out), 8u); // 'HELLOS'
    EXPECT_STREQ(out, "'HELL");
    EXPECT_EQ(velmocore_shown_name("HELLO", nullptr, 0), 7u);
    EXPECT_EQ(velmocore_shown_name(nullptr, out, sizeof out), 9u);
    EXPECT_STREQ(out, "(no n");
    char one[1] = {'x'};
    EXPECT_EQ(velmocore_visible("\x1b", 1, one, sizeof one), 4u);
    EXPECT_EQ(one[0], '\0');
    char text[16];
    EXPECT_EQ(velmocore_visible("A\0B", 3, text, sizeof text), 6u);
    EXPECT_STREQ(text, "A\\x00B");
}

TEST(CoreOutcomes, EveryClassHasItsCodeAndNameAndOtherNumbersFail) {
    const struct {
        int32_t failure_class;
        int32_t exit_code;
        const char* name;
    } table[] = {{VELMOCORE_OK, 0, "ok"},
                 {VELMOCORE_REFUSED, 2, "refused"},
                 {VELMOCORE_BUSY, 6, "busy"},
                 {VELMOCORE_DROPPED, 9, "dropped"},
                 {VELMOCORE_INTERRUPTED, 130, "interrupted"},
                 {-1, 1, "failed"},
                 {VELMOCORE_CLASS_COUNT, 1, "failed"}};
    for (const auto& row : table) {
        EXPECT_EQ(velmocore_exit_code(row.failure_class), row.exit_code) << row.name;
        EXPECT_STREQ(velmocore_class_name(row.failure_class), row.name);
    }
    EXPECT_STRNE(velmocore_status_message(VELMO_ST_REFUSED), "");
}

TEST(CoreChecks, FillAProblemWhenAskedAndAnswerAloneWhenNot) {
    velmocore_problem problem{};
    EXPECT_EQ(velmocore_check_value(2560, &problem), 1);
    EXPECT_EQ(problem.failure_class, VELMOCORE_REFUSED);
    EXPECT_EQ(problem.exit_code, 2);
    EXPECT_STREQ(problem.message, "a single value is a whole number from 0 to 2559, not 2560");
    EXPECT_EQ(velmocore_check_value(std::nan(""), nullptr), 1);
    EXPECT_EQ(velmocore_check_value(-0.0, nullptr), 0);
    // A success clears what a failure left.
    EXPECT_EQ(velmocore_check_name("OK", &problem), 0);
    EXPECT_EQ(problem.failure_class, VELMOCORE_OK);
    EXPECT_STREQ(problem.message, "");
    double value = -1;
    for (const char* text : {"", " 7", "7 ", "0x10", "1e3", "inf", "+5"}) {
        SCOPED_TRACE(text);
        const int32_t refused = velmocore_parse_value(text, &value, nullptr);
        // 1e3 and +5 are decimal numbers the line carries; the rest are not.
        EXPECT_EQ(refused, std::strcmp(text, "1e3") == 0 || std::strcmp(text, "+5") == 0 ? 0 : 1);
    }
}

TEST(CoreRecords, AreRefilledWithoutLeaksAndGoBackToFileBytes) {
    OwnRecord r;
    const uint8_t text[] = {'h', 'i'};
    ASSERT_EQ(velmocore_make_text(&r.d, "NOTE", text, sizeof text, nullptr), 0);
    // Filling it again releases what it held (the sanitizers would tell).
    ASSERT_EQ(velmocore_make_value(&r.d, "X", 42, nullptr), 0);
    EXPECT_EQ(r.d.format, VELMO_FMT_VAL);
    EXPECT_EQ(velmo_data_get_double_value(&r.d), 42);
    // A refused record leaves the one it was given as it was.
    EXPECT_EQ(velmocore_make_value(&r.d, "TOOLONGNAME", 1, nullptr), 1);
    EXPECT_STREQ(r.d.name, "X");

    Bytes file = velmo::test::text_block(3, "ABC");
    file.insert(file.end(), {'x', 'y', 'z'});
    ASSERT_EQ(velmocore_parse_record(&r.d, file.data(), file.size(), nullptr), 0);
    EXPECT_STREQ(r.d.name, "ABC");
    Bytes back(velmocore_record_file_bytes(&r.d, nullptr, 0));
    EXPECT_EQ(velmocore_record_file_bytes(&r.d, back.data(), back.size()), file.size());
    EXPECT_EQ(back, file);
    velmocore_problem problem{};
    EXPECT_EQ(velmocore_parse_record(&r.d, file.data(), file.size() - 1, &problem), 1);
    EXPECT_STREQ(problem.message,
                 "not a record file: its header block announces 3 payload bytes but 2 follow");
}

TEST(CoreFiles, AreWrittenIntoAFolderMadeForThemAndNeverReplacedUnasked) {
    TempDir work;
    const fs::path dir = work.path() / "a" / "b";
    ASSERT_EQ(velmocore_prepare_directory(dir.c_str(), nullptr), 0);
    OwnRecord r;
    const uint8_t text[] = {'1'};
    ASSERT_EQ(velmocore_make_text(&r.d, "A/B", text, 1, nullptr), 0);
    Bytes made = velmo::test::generated_block(r.d);
    r.d.hlength = static_cast<int32_t>(made.size());
    std::memcpy(r.d.rawheader, made.data(), made.size());
    char path[512];
    ASSERT_EQ(velmocore_write_record_file(dir.c_str(), &r.d, 0, path, sizeof path, nullptr), 0);
    EXPECT_EQ(fs::path(path), dir / "A%2FB.txt");
    velmocore_problem problem{};
    EXPECT_EQ(velmocore_write_record_file(dir.c_str(), &r.d, 0, path, sizeof path, &problem), 1);
    EXPECT_EQ(problem.error_number, EEXIST);
    EXPECT_STREQ(path, "");
    EXPECT_EQ(velmocore_write_record_file(dir.c_str(), &r.d, 1, nullptr, 0, nullptr), 0);
    // A file where the folder should be.
    EXPECT_EQ(velmocore_prepare_directory((dir / "A%2FB.txt").c_str(), &problem), 1);
    EXPECT_EQ(problem.error_number, ENOTDIR);
}

// What the status callback of a transfer saw.
struct Seen {
    int calls = 0;
    int with_the_callers_future = 0;
    int stop_after = -1; // calls before it stops the transfer; -1: never
};
Seen* seen = nullptr;
int marker = 0;

int32_t follow(velmodata* record) {
    ++seen->calls;
    if (record->future == &marker) ++seen->with_the_callers_future;
    return seen->calls == seen->stop_after ? 1 : 0;
}

TEST(CoreTransfers, KeepTheCallersFutureAndTellItsStopFromAFailure) {
    velmo::test::PtyLine line(velmo::test::kShortestTimeout);
    velmocore_sender* sender = velmocore_sender_new(line.fd, 1, nullptr);
    ASSERT_NE(sender, nullptr);
    // The device answers the opening, the header block and the payload.
    line.peer_sends({velmo::wire::kDc3, velmo::wire::kAck, velmo::wire::kAck});
    velmocore_problem problem{};
    ASSERT_EQ(velmocore_send_opening(sender, 0, &problem), 0) << problem.message;
    OwnRecord r;
    const uint8_t text[] = {'a', 'b', 'c'};
    ASSERT_EQ(velmocore_make_text(&r.d, "T", text, sizeof text, nullptr), 0);
    r.d.future = &marker;
    Seen first;
    seen = &first;
    int32_t kept_own = -1;
    ASSERT_EQ(velmocore_send_record(sender, &r.d, follow, &kept_own, &problem), 0)
        << problem.message;
    EXPECT_EQ(kept_own, 0);
    EXPECT_GT(first.calls, 0);
    EXPECT_EQ(first.with_the_callers_future, first.calls);
    EXPECT_EQ(r.d.future, &marker);

    // Stopped by its callback: an interruption, not a failure of the line.
    Seen second{0, 0, 2};
    seen = &second;
    line.peer_sends({velmo::wire::kAck, velmo::wire::kAck});
    EXPECT_EQ(velmocore_send_record(sender, &r.d, follow, nullptr, &problem), 1);
    EXPECT_EQ(problem.failure_class, VELMOCORE_INTERRUPTED);
    EXPECT_EQ(problem.exit_code, 130);
    EXPECT_STREQ(problem.message, "interrupted: 'T' was not sent completely");

    // Silence: the device's, for the time-out (what it sent before is gone).
    tcflush(line.fd, TCIFLUSH);
    EXPECT_EQ(velmocore_send_end(sender, nullptr, &problem), 1);
    EXPECT_EQ(problem.failure_class, VELMOCORE_NO_ANSWER);
    EXPECT_STREQ(problem.message,
                 "no answer from the device within 0.1 s: is it connected and waiting to receive?");
    velmocore_sender_free(sender);
    seen = nullptr;
}

TEST(CoreTransfers, RefuseWhatCannotGoBeforeAnyByteDoes) {
    velmo::test::PtyLine line(velmo::test::kShortestTimeout);
    velmocore_sender* sender = velmocore_sender_new(line.fd, 1, nullptr);
    OwnRecord end;
    end.d.format = VELMO_FMT_END;
    velmocore_problem problem{};
    EXPECT_EQ(velmocore_send_record(sender, &end.d, nullptr, nullptr, &problem), 1);
    EXPECT_EQ(problem.failure_class, VELMOCORE_REFUSED);
    OwnRecord made;
    made.d.format = VELMO_FMT_VAL;
    made.d.datatype = VELMO_DT_VM;
    EXPECT_EQ(velmocore_send_record(sender, &made.d, nullptr, nullptr, &problem), 1);
    EXPECT_STREQ(problem.message, "a record name has 1 to 8 characters, not ''");
    EXPECT_TRUE(velmo::test::read_waiting(line.pty.master()).empty());
    velmocore_sender_free(sender);
}

} // namespace
