// SPDX-License-Identifier: MIT
// libvelmo-core's C interface as an application meets it: text handed out
// as snprintf() does, problems filled (or not asked for), records owned by
// the caller, files never overwritten unasked, and transfers on a real
// pseudo-terminal that keep the caller's future field and tell a stop by
// the caller from a failure.
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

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

namespace {

// What a doors tells of a failure it saw on the line itself: the core's
// words for a status, a silent device, a device gone, a stop by the user.
TEST(CoreOutcomes, TellEachFailureAndStopInItsOwnWords) {
    velmocore_problem p{};
    OwnRecord named;
    named.d.name = strdup("NOTES");
    named.d.hlength = 49;
    velmocore_transfer_failure(&p, VELMO_ST_REFUSED, VELMOCORE_SENDING, &named.d);
    EXPECT_EQ(p.failure_class, VELMOCORE_FAILED);
    EXPECT_EQ(std::string(p.message).rfind("sending 'NOTES': ", 0), 0u) << p.message;
    velmocore_transfer_failure(&p, VELMO_ST_CANCELLED, VELMOCORE_RECEIVING, nullptr);
    EXPECT_EQ(p.failure_class, VELMOCORE_INTERRUPTED);
    EXPECT_EQ(std::string(p.message).rfind("receiving the next record: ", 0), 0u) << p.message;

    velmocore_device_gone(&p, "the port was unplugged", nullptr);
    EXPECT_EQ(p.failure_class, VELMOCORE_GONE);
    EXPECT_NE(std::string(p.message).find("the port was unplugged"), std::string::npos);
    velmocore_device_gone(&p, nullptr, "plug it in again");
    EXPECT_NE(std::string(p.message).find(": plug it in again"), std::string::npos) << p.message;

    // A stop: what is known of the record, by how far it went.
    const struct {
        const char* label;
        int32_t side;
        uint32_t length;
        int32_t status;
        int32_t transmitted;
        const char* words;
    } stops[] = {
        {"receiving", VELMOCORE_RECEIVING, 10, VELMO_ST_RECEIVING_DATA, 3,
         "interrupted: 'NOTES' was not received; nothing of it was written"},
        {"half sent", VELMOCORE_SENDING, 100, VELMO_ST_SENDING_DATA, 40,
         "interrupted: 'NOTES' was not sent completely"},
        {"all sent, the answer awaited", VELMOCORE_SENDING, 100, VELMO_ST_SENDING_DATA, 100,
         "interrupted after all of 'NOTES' went out: the device may have kept it"},
        {"no answer after all of it", VELMOCORE_SENDING, 100, VELMO_ST_IO_ERROR, 100,
         "interrupted after all of 'NOTES' went out: the device may have kept it"},
        // Below a block's length, transmitted may count the block's bytes.
        {"a short one failing", VELMOCORE_SENDING, 10, VELMO_ST_IO_ERROR, 20,
         "interrupted: 'NOTES' was not sent completely"},
        {"taken", VELMOCORE_SENDING, 10, VELMO_ST_DONE, 10,
         "interrupted after all of 'NOTES' went out: the device may have kept it"},
        {"no payload, its block out", VELMOCORE_SENDING, 0, VELMO_ST_HEADER_SENT, 48,
         "interrupted after all of 'NOTES' went out: the device may have kept it"},
        {"no payload, its block going", VELMOCORE_SENDING, 0, VELMO_ST_SENDING_HEADER, 20,
         "interrupted: 'NOTES' was not sent completely"},
    };
    for (const auto& s : stops) {
        SCOPED_TRACE(s.label);
        named.d.length = s.length;
        named.d.status = s.status;
        named.d.transmitted = s.transmitted;
        velmocore_interrupted(&p, s.side, &named.d);
        EXPECT_EQ(p.failure_class, VELMOCORE_INTERRUPTED);
        EXPECT_EQ(p.exit_code, 130);
        EXPECT_STREQ(p.message, s.words);
    }
    velmocore_interrupted(&p, VELMOCORE_SENDING, nullptr);
    EXPECT_STREQ(p.message, "interrupted before anything was sent");
    velmocore_interrupted(&p, VELMOCORE_RECEIVING, nullptr);
    EXPECT_STREQ(p.message, "interrupted before anything was received");
}

// The lock refuses what is no port by its class, as the tool does.
TEST(CoreLock, RefusesWhatIsNoPortByItsClass) {
    TempDir work;
    const std::string file = (work.path() / "plain").string();
    std::ofstream(file) << "x";
    const struct {
        std::string path;
        int32_t failure_class;
    } cases[] = {{(work.path() / "missing").string(), VELMOCORE_GONE},
                 {file, VELMOCORE_NOT_SERIAL},
                 {"", VELMOCORE_GONE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        velmocore_problem p{};
        EXPECT_EQ(velmocore_lock(c.path.c_str(), &p), -1);
        EXPECT_EQ(p.failure_class, c.failure_class) << p.message;
        EXPECT_EQ(p.exit_code, velmocore_exit_code(c.failure_class));
    }
    velmo::test::PtyLine line(velmo::test::kShortestTimeout);
    velmocore_problem p{};
    const int32_t held = velmocore_lock(line.pty.path().c_str(), &p);
    ASSERT_GE(held, 0) << p.message;
    EXPECT_EQ(velmocore_lock(line.pty.path().c_str(), &p), -1);
    EXPECT_EQ(p.failure_class, VELMOCORE_BUSY);
    EXPECT_NE(std::string(p.message).find("is busy, held by process"), std::string::npos);
    EXPECT_EQ(p.error_number, EBUSY);
    velmocore_unlock(held);
    velmocore_unlock(-1);
    const int32_t again = velmocore_lock(line.pty.path().c_str(), &p);
    EXPECT_GE(again, 0) << "given back, the lock can be had again";
    velmocore_unlock(again);
}

TEST(CoreFiles, RefuseAFolderThatCannotBeAndARecordOfNoKind) {
    TempDir work;
    const fs::path file = work.path() / "plain";
    std::ofstream(file) << "x";
    velmocore_problem p{};
    // A folder under a file cannot be made.
    EXPECT_EQ(velmocore_prepare_directory((file / "sub").c_str(), &p), 1);
    EXPECT_EQ(std::string(p.message).rfind("cannot make the directory ", 0), 0u) << p.message;
    OwnRecord nothing;
    EXPECT_EQ(velmocore_write_record_file(work.path().c_str(), &nothing.d, 0, nullptr, 0, &p), 1);
    EXPECT_STREQ(p.message, "a record that matches no kind of record cannot be written");
    EXPECT_EQ(velmocore_read_record_file(&nothing.d, (work.path() / "none").c_str(), &p), 1);
    EXPECT_EQ(p.error_number, ENOENT);
}

} // namespace

namespace {

// Given the device's path, the core tells a device that went away from a
// silent one; without it, a line that fails is told as silence.
TEST(CoreTransfers, TellADeviceThatWentAwayWhenTheyKnowItsPath) {
    velmo::test::PtyLine line(velmo::test::kShortestTimeout);
    velmocore_receiver* knowing = velmocore_receiver_new(line.fd, 1, line.pty.path().c_str());
    velmocore_sender* knowing_sender = velmocore_sender_new(line.fd, 1, line.pty.path().c_str());
    velmocore_problem p{};
    EXPECT_EQ(velmocore_receive_opening(knowing, nullptr, &p), 1);
    EXPECT_EQ(p.failure_class, VELMOCORE_NO_ANSWER) << "still there, only silent: " << p.message;
    line.pty.hang_up();
    line.pty.close_slave();
    EXPECT_EQ(velmocore_receive_opening(knowing, nullptr, &p), 1);
    EXPECT_EQ(p.failure_class, VELMOCORE_GONE) << p.message;
    EXPECT_EQ(velmocore_send_opening(knowing_sender, 0, &p), 1);
    EXPECT_EQ(p.failure_class, VELMOCORE_GONE) << p.message;
    velmocore_receiver_free(knowing);
    velmocore_sender_free(knowing_sender);
    velmocore_receiver_free(nullptr);
    velmocore_sender_free(nullptr);
}

} // namespace

namespace {

// A C caller may pass NULL for any pointer: each call then has an outcome of
// its own (a refusal, an empty text, nothing done), never a crash.
TEST(CoreArguments, NullPointersAreRefusedOrLeftAloneNeverFollowed) {
    velmocore_problem p{};
    EXPECT_EQ(velmocore_check_name(nullptr, &p), 1);
    EXPECT_STREQ(p.message, "a record name has 1 to 8 characters, not ''");
    double value = -1;
    EXPECT_EQ(velmocore_parse_value(nullptr, &value, &p), 1);
    EXPECT_EQ(p.failure_class, VELMOCORE_REFUSED);
    EXPECT_EQ(value, -1);
    EXPECT_EQ(velmocore_parse_value("12", nullptr, &p), 0) << "checked, nowhere to put it";

    OwnRecord r;
    EXPECT_EQ(velmocore_make_text(&r.d, nullptr, nullptr, 0, &p), 1);
    EXPECT_EQ(velmocore_make_value(&r.d, nullptr, 1, &p), 1);
    EXPECT_EQ(p.failure_class, VELMOCORE_REFUSED);
    EXPECT_EQ(r.d.format, 0) << "a refused record leaves it empty";
    // No text and no size: an empty text record.
    ASSERT_EQ(velmocore_make_text(&r.d, "E", nullptr, 0, &p), 0) << p.message;
    EXPECT_EQ(r.d.length, 0u);
    EXPECT_EQ(velmocore_parse_record(&r.d, nullptr, 0, &p), 1);
    EXPECT_EQ(std::string(p.message).rfind("not a record file: ", 0), 0u) << p.message;
    EXPECT_STREQ(r.d.name, "E") << "a refused file leaves the record as it was";

    EXPECT_EQ(velmocore_check_sendable(nullptr, &p), 1);
    EXPECT_STREQ(p.message, "a record of no known kind cannot be sent");
    velmocore_record_clear(nullptr);
    EXPECT_EQ(velmocore_record_file_bytes(nullptr, nullptr, 0), 0u);

    char out[8] = "x";
    EXPECT_EQ(velmocore_visible(nullptr, 3, out, sizeof out), 0u);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(velmocore_file_name(nullptr, out, sizeof out), 0u);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(velmocore_read_record_file(&r.d, nullptr, &p), 1);
    EXPECT_EQ(p.error_number, ENOENT);
    EXPECT_EQ(velmocore_write_record_file("/tmp", nullptr, 0, out, sizeof out, &p), 1);
    EXPECT_STREQ(p.message, "a record that matches no kind of record cannot be written");
    EXPECT_EQ(velmocore_lock(nullptr, &p), -1);
    EXPECT_EQ(p.failure_class, VELMOCORE_GONE);
    velmocore_receiver_kept(nullptr, &r.d);
    velmocore_receiver* receiver = velmocore_receiver_new(-1, 1, nullptr);
    velmocore_receiver_kept(receiver, nullptr);
    velmocore_receiver_free(receiver);
}

// No folder named: the record file goes into the working directory; an
// empty name is no folder that can be made.
TEST(CoreFiles, WithoutAFolderGoIntoTheWorkingOneAndAnEmptyFolderIsRefused) {
    TempDir work;
    const fs::path was = fs::current_path();
    fs::current_path(work.path());
    OwnRecord r;
    const uint8_t text[] = {'1'};
    ASSERT_EQ(velmocore_make_text(&r.d, "HERE", text, 1, nullptr), 0);
    char path[64];
    EXPECT_EQ(velmocore_write_record_file(nullptr, &r.d, 0, path, sizeof path, nullptr), 0);
    EXPECT_STREQ(path, "./HERE.txt");
    EXPECT_EQ(velmocore_write_record_file("", &r.d, 0, path, sizeof path, nullptr), 1)
        << "there already";
    fs::current_path(was);
    EXPECT_TRUE(fs::exists(work.path() / "HERE.txt"));
    velmocore_problem p{};
    EXPECT_EQ(velmocore_prepare_directory(nullptr, &p), 1);
    EXPECT_EQ(p.failure_class, VELMOCORE_FAILED);
    EXPECT_NE(p.error_number, 0) << p.message;
}

// A record a C caller filled in itself, without a header block: the core
// checks what the block would be built from before any byte goes out.
TEST(CoreChecks, TellWhatCannotGoOfARecordMadeByHand) {
    velmo::test::Bytes payload = {'a', 'b'};
    velmodata text = velmo::test::text_record(payload, "T");
    velmocore_problem p{};
    EXPECT_EQ(velmocore_check_sendable(&text, &p), 0) << p.message;
    text.length = VELMOCORE_MAX_TEXT + 1; // the length alone is looked at
    EXPECT_EQ(velmocore_check_sendable(&text, &p), 1);
    EXPECT_STREQ(p.message, "a text record holds at most 65533 bytes, not 65534");
    text.length = 2;
    text.name = const_cast<char*>("NAME LONG");
    EXPECT_EQ(velmocore_check_sendable(&text, &p), 1);
    EXPECT_EQ(p.failure_class, VELMOCORE_REFUSED);

    // The largest value the line carries, its units nibble then set to 15:
    // 2565, which a value's payload can hold and no single value is.
    velmo::test::Bytes too_large = velmo::test::value_payload(2559);
    too_large[5] = static_cast<uint8_t>(0xF0 | (too_large[5] & 0x0F));
    velmodata value{};
    value.format = VELMO_FMT_VAL;
    value.datatype = VELMO_DT_VM;
    value.interactive = 1;
    value.name = const_cast<char*>("V");
    value.data = too_large.data();
    value.length = static_cast<uint32_t>(too_large.size());
    EXPECT_EQ(velmocore_check_sendable(&value, &p), 1);
    EXPECT_STREQ(p.message, "a single value is a whole number from 0 to 2559, not 2565");

    velmodata capture{};
    capture.format = VELMO_FMT_DD;
    capture.name = const_cast<char*>("S");
    EXPECT_EQ(velmocore_check_sendable(&capture, &p), 1);
    EXPECT_EQ(std::string(p.message).rfind("a record of this kind goes out only with a header", 0),
              0u)
        << p.message;
}

// The header block's own verdict, which a script reads beside the payload's.
TEST(CoreChecks, TellAHeaderBlockThatAddsUpFromOneThatDoesNotOrHasNoCheckByte) {
    velmodata r{};
    char word[16];
    const auto verdict = [&](const velmodata* record) {
        velmocore_header_check(record, word, sizeof word);
        return std::string(word);
    };
    EXPECT_EQ(verdict(nullptr), "none");
    EXPECT_EQ(verdict(&r), "none") << "no block";
    const velmo::test::Bytes good = velmo::test::sealed(velmo::test::text_block(3, "ABC"));
    ASSERT_EQ(good.size(), 49u);
    std::memcpy(r.rawheader, good.data(), good.size());
    r.hlength = 49;
    EXPECT_EQ(verdict(&r), "ok");
    r.rawheader[20] ^= 0x04;
    EXPECT_EQ(verdict(&r), "mismatch");
    r.hlength = 39;
    EXPECT_EQ(verdict(&r), "none") << "a 39-byte block carries no check byte";
    r.hlength = 1000; // more than a block holds: no block of either size
    EXPECT_EQ(verdict(&r), "none");
}

// A record received without asking for its verdict is received all the
// same, its check byte answered.
TEST(CoreTransfers, ReceiveARecordWhenNoVerdictIsAskedFor) {
    velmo::test::PtyLine line(velmo::test::kShortestTimeout);
    velmocore_receiver* receiver = velmocore_receiver_new(line.fd, 1, nullptr);
    velmo::test::Bytes stream = {velmo::wire::kSyn};
    const velmo::test::Bytes block =
        velmo::test::framed(velmo::test::sealed(velmo::test::text_block(3, "ABC")));
    const velmo::test::Bytes payload = velmo::test::framed_payload({'x', 'y', 'z'});
    stream.insert(stream.end(), block.begin(), block.end());
    stream.insert(stream.end(), payload.begin(), payload.end());
    line.peer_sends(stream);
    velmocore_problem p{};
    int32_t interactive = -1;
    ASSERT_EQ(velmocore_receive_opening(receiver, &interactive, &p), 0) << p.message;
    EXPECT_EQ(interactive, 0);
    OwnRecord r;
    ASSERT_EQ(velmocore_receive_record(receiver, &r.d, nullptr, nullptr, &p), 0) << p.message;
    EXPECT_EQ(p.failure_class, VELMOCORE_OK) << p.message;
    EXPECT_STREQ(r.d.name, "ABC");
    const velmo::test::Bytes answers = velmo::test::read_waiting(line.pty.master());
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.back(), velmo::wire::kAck) << "the check byte answered";
    velmocore_receiver_free(receiver);
}

} // namespace

namespace {

// Takes away the override of file permissions that root has, so that this
// process meets them as any user does (the files it owns stay its own).
bool without_permission_override() {
    if (geteuid() != 0) return true;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    const uint32_t override = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
    data[0].effective &= ~override;
    data[0].permitted &= ~override;
    return syscall(SYS_capset, &header, data) == 0;
}

// 0 when, without the override, `closed` is refused as a folder to write
// into and `port` as a port to lock, each by its class; else which check
// failed: 10, no override to give up; 11-13, the folder; 14-16, the port.
int refused_without_the_override(const fs::path& closed, const std::string& port) {
    if (!without_permission_override()) return 10;
    velmocore_problem p{};
    if (velmocore_prepare_directory(closed.c_str(), &p) != 1) return 11;
    if (p.error_number != EACCES) return 12;
    const std::string said = "cannot write into " + closed.string() + ": " + std::strerror(EACCES);
    if (said != p.message) return 13;
    if (velmocore_lock(port.c_str(), &p) != -1) return 14;
    if (p.failure_class != VELMOCORE_PERMISSION) return 15;
    if (p.exit_code != velmocore_exit_code(VELMOCORE_PERMISSION)) return 16;
    return 0;
}

// What a user who may not write there meets: a folder it may not write into
// and a port it may not open, each refused by its class.
TEST(CorePermissions, AFolderAndAPortTheUserMayNotUseAreRefusedByTheirClass) {
    TempDir work;
    const fs::path closed = work.path() / "closed";
    fs::create_directory(closed);
    fs::permissions(closed, fs::perms::owner_read | fs::perms::owner_exec);
    velmo::test::PtyLine line(velmo::test::kShortestTimeout);
    ASSERT_EQ(chmod(line.pty.path().c_str(), 0), 0);
    // In a child of its own, which gives up the override for good.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) std::exit(refused_without_the_override(closed, line.pty.path()));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "see refused_without_the_override()";
}

} // namespace

namespace {

// The reads of an exchange inside a payload are accounted for: a device
// whose second byte at an exchange never comes sends a payload that adds
// up, and the record is damaged all the same (the device is answered '+'),
// since the byte that came in its place may have been a payload byte taken
// for the exchange's; an exchange made in time after it does not make up
// for it. With every byte, the same record is kept.
struct ExchangeCase {
    const char* label;
    velmo::test::Bytes block;
    std::vector<std::size_t> exchanges; // after these payload bytes
    std::size_t payload;
    int missing; // the exchange whose second byte never comes; -1: none
    int32_t check;
    int32_t keep;
    uint8_t answer;
};

void PrintTo(const ExchangeCase& c, std::ostream* out) { *out << c.label; }

const velmo::test::Bytes kColourScreen = velmo::test::block({'D', 'C', '@'}, 39, "SCREEN");

class CoreExchange : public testing::TestWithParam<ExchangeCase> {};
INSTANTIATE_TEST_SUITE_P(, CoreExchange,
                         testing::Values(ExchangeCase{"ShortProgramWhole",
                                                      velmo::test::short_program_z_block(),
                                                      {189},
                                                      242,
                                                      -1,
                                                      VELMOCORE_CHECK_OK,
                                                      1,
                                                      velmo::wire::kAck},
                                         ExchangeCase{"ShortProgramSecondByteMissing",
                                                      velmo::test::short_program_z_block(),
                                                      {189},
                                                      242,
                                                      0,
                                                      VELMOCORE_CHECK_DAMAGED,
                                                      0,
                                                      velmo::wire::kError},
                                         ExchangeCase{"ColourScreenFirstExchangeMissing",
                                                      kColourScreen,
                                                      {1024, 2048},
                                                      3075,
                                                      0,
                                                      VELMOCORE_CHECK_DAMAGED,
                                                      0,
                                                      velmo::wire::kError},
                                         ExchangeCase{"ColourScreenSecondExchangeMissing",
                                                      kColourScreen,
                                                      {1024, 2048},
                                                      3075,
                                                      1,
                                                      VELMOCORE_CHECK_DAMAGED,
                                                      0,
                                                      velmo::wire::kError}),
                         [](const auto& test) { return std::string(test.param.label); });

TEST_P(CoreExchange, InsideAPayloadEachReadIsAccountedFor) {
    const ExchangeCase& c = GetParam();
    velmo::test::Bytes payload(c.payload);
    for (std::size_t i = 0; i < c.payload; ++i) payload[i] = static_cast<uint8_t>('A' + i % 26);
    const velmo::test::Bytes framed = velmo::test::framed_payload(payload);
    // The framed payload from its start mark: payload byte i is at i + 1.
    const auto part = [&](std::size_t begin, std::size_t end) {
        return velmo::test::Bytes(framed.begin() + static_cast<long>(begin),
                                  framed.begin() + static_cast<long>(end));
    };
    velmo::test::PtyLine line(velmo::test::kShortestTimeout);
    velmocore_receiver* receiver = velmocore_receiver_new(line.fd, 1, nullptr);
    // The opening, the block, the payload up to the first exchange and its
    // first byte.
    velmo::test::Bytes first = {velmo::wire::kSyn};
    const velmo::test::Bytes block = velmo::test::framed(c.block);
    const velmo::test::Bytes head = part(0, c.exchanges[0] + 2);
    first.insert(first.end(), block.begin(), block.end());
    first.insert(first.end(), head.begin(), head.end());
    first.push_back(0xE1);
    line.peer_sends(first);
    // After the receiver's ACK at each exchange the device sends its second
    // byte and the payload up to the next, or is silent there for longer
    // than the time-out and goes on with the payload.
    std::thread device([&] {
        for (std::size_t k = 0; k < c.exchanges.size(); ++k) {
            // DC3 to the opening and ACK to the block come before the first.
            const std::size_t due = k == 0 ? 3 : 1;
            if (velmo::test::read_within(line.pty.master(), due, velmo::test::kWaitBound).size() !=
                due) {
                return;
            }
            const bool last = k + 1 == c.exchanges.size();
            velmo::test::Bytes rest =
                part(c.exchanges[k] + 2, last ? framed.size() : c.exchanges[k + 1] + 2);
            if (!last) rest.push_back(0xE1);
            if (static_cast<int>(k) == c.missing) {
                std::this_thread::sleep_for(std::chrono::milliseconds(150));
            } else {
                rest.insert(rest.begin(), 0xE2);
            }
            line.peer_sends(rest);
        }
    });
    velmocore_problem p{};
    ASSERT_EQ(velmocore_receive_opening(receiver, nullptr, &p), 0) << p.message;
    OwnRecord r;
    velmocore_verdict verdict{};
    const int32_t failed = velmocore_receive_record(receiver, &r.d, nullptr, &verdict, &p);
    device.join();
    ASSERT_EQ(failed, 0) << p.message;
    ASSERT_EQ(r.d.length, c.payload);
    EXPECT_EQ(velmo::test::Bytes(r.d.data, r.d.data + r.d.length), payload) << "it adds up";
    EXPECT_EQ(verdict.check, c.check);
    EXPECT_EQ(verdict.keep, c.keep);
    if (c.keep == 0) {
        EXPECT_EQ(std::string(p.message).rfind("a byte of an exchange inside the payload of ", 0),
                  0u)
            << p.message;
    }
    const velmo::test::Bytes answer = velmo::test::read_waiting(line.pty.master());
    EXPECT_EQ(answer, velmo::test::Bytes{c.answer}) << "the device is told";
    velmocore_receiver_free(receiver);
}

} // namespace

namespace {

void on_alarm(int) {}

// A signal that ends the wait for the device's answer (as Ctrl-C does in a
// program whose handler does not restart calls) is an interruption after
// the whole record went out, not the device's silence.
TEST(CoreTransfers, ASignalDuringTheWaitForTheAnswerIsAnInterruption) {
    constexpr uint32_t kSecond = 10; // tenths: the signal comes well before
    velmo::test::PtyLine line(kSecond);
    velmocore_sender* sender = velmocore_sender_new(line.fd, kSecond, nullptr);
    line.peer_sends({velmo::wire::kDc3, velmo::wire::kAck}); // the opening, the block
    velmocore_problem p{};
    ASSERT_EQ(velmocore_send_opening(sender, 0, &p), 0) << p.message;
    OwnRecord r;
    const uint8_t text[] = {'a', 'b', 'c'};
    ASSERT_EQ(velmocore_make_text(&r.d, "T", text, sizeof text, nullptr), 0);
    struct sigaction alarm_action {};
    struct sigaction before {};
    alarm_action.sa_handler = on_alarm; // no SA_RESTART: the read ends with EINTR
    sigemptyset(&alarm_action.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &alarm_action, &before), 0);
    const itimerval in_300_ms{{0, 0}, {0, 300'000}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &in_300_ms, nullptr), 0);
    const auto started = std::chrono::steady_clock::now();
    const int32_t failed = velmocore_send_record(sender, &r.d, nullptr, nullptr, &p);
    const auto took = std::chrono::steady_clock::now() - started;
    sigaction(SIGALRM, &before, nullptr);
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(p.failure_class, VELMOCORE_INTERRUPTED) << p.message;
    EXPECT_EQ(p.exit_code, 130);
    EXPECT_STREQ(p.message, "interrupted after all of 'T' went out: the device may have kept it");
    EXPECT_LT(took, std::chrono::milliseconds(900)) << "ended by the signal, not the time-out";
    velmocore_sender_free(sender);
}

} // namespace
