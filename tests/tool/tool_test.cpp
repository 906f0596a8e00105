// SPDX-License-Identifier: MIT
// The velmo tool as a real process against the virtual device over a
// pseudo-terminal: round trips, every fault's message and exit code, Ctrl-C,
// the confirmation question, and the command line.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "device_options.hpp"
#include "process.hpp"
#include "pty_pair.hpp"
#include "record_file.hpp"
#include "records.hpp"
#include "support/blocks.hpp"
#include "support/cases.hpp"
#include "support/pty_line.hpp"
#include "support/scripted_peer.hpp"
#include "support/terminal_reader.hpp"
#include "tool_rig.hpp"
#include "virtual_device.hpp"
#include "wire.hpp"

namespace {

using namespace velmo::test;
using velmo::Record;
using velmo::peer::Fault;
using velmo::peer::Options;
using velmo::peer::Role;
using velmo::pty::PtyPair;
using velmo::test::PrintTo;
namespace rec = velmo::test::records;
namespace wire = velmo::wire;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
// 128 plus the number of SIGINT (2), as shells report a process that a signal ended. The SIGTERM
// case further down builds its code the same way: 128 + 15 = 143.
constexpr int kInterrupted = 130;
// For a line that opened but stayed silent past the time-out; a device path that does not exist
// has the next code, so that a script can tell the two apart.
constexpr int kNoAnswer = 3;
constexpr int kNotThere = 4;

// A device that opens a session to send: SYN, then the host's DC3.
Script opening_to_send(Script then) {
    // The wait for one byte keeps `then` from starting before the host has answered the SYN. A
    // script that is to go wrong at the very first byte must not be built with this function.
    Script script = {send({wire::kSyn}), await(1)};
    script.insert(script.end(), then.begin(), then.end());
    return script;
}

// `args` with DEVICE, and DIR at the start of an argument, put in.
std::vector<std::string> filled(std::vector<std::string> args, const std::string& device,
                                const std::string& dir = "") {
    // Works on a copy, so shared command lines such as kReceive stay as they are for the next
    // case. DEVICE must be the whole argument, while DIR is a prefix: with the directory /tmp/a,
    // `DIR/t` becomes `/tmp/a/t`. The option `--dir` is left alone because the match is
    // case-sensitive and starts at the first character.
    for (std::string& arg : args) {
        if (arg == "DEVICE") arg = device;
        if (arg.starts_with("DIR")) arg = dir + arg.substr(3);
    }
    return tool(args);
}

// ---- Round trips -------------------------------------------------------------

TEST(Tool, SendThenReceiveGivesByteIdenticalRecords) {
    TempDir work;
    // Entry i here belongs with entry i of `told` and of `files`, so a kind that is added or moved
    // must be added or moved in all three lists.
    const std::vector<Record> kinds =
        rec::list(rec::colour_screen(), rec::short_program_z(), rec::short_program(20),
                  rec::function("F1", 100), rec::backup());
    // How each kind is told and filed, in the order above.
    // clang-format off
    const std::vector<std::string> told = {
        "'SCREEN' (DC@, 3075 bytes)",
        "'PROGPZ' (P, 242 bytes)",
        "'SHORTPA' (P, 18 bytes)",
        "'F1' (FNC, 100 bytes)",
        "(no name) (BUTYPEA02, 32768 bytes)",
    };
    // Bytes that do not suit a file name are written as a percent sign and two hex digits: the
    // nameless backup is filed under `%00`, just as the name with byte 0x01 in the JSON test below
    // is filed with `%01`.
    const std::vector<std::string> files = {"SCREEN.dc", "PROGPZ.p", "SHORTPA.p", "F1.fnc", "%00.mem"};
    // clang-format on
    std::vector<std::string> args = {"send", "", kPatient};
    // The file paths go after the empty second argument, which is filled in once the device exists
    // and has a path.
    for (const Record& r : kinds) args.push_back(rec::write_into(work.path(), r));
    Device dev;
    args[1] = dev.path();
    const Finished sent = run(tool(args));
    EXPECT_EQ(sent.exit_code, kOk) << sent.err;
    EXPECT_EQ(sent.err.find('\r'), std::string::npos)
        << "no progress bar when stderr is no terminal";

    TempDir out;
    // The same device now sends what its store took in during the first session. It was started
    // without a fixed role, so it can play both sides in turn.
    const Finished got = run(tool({"receive", dev.path(), "--dir", out.path(), kPatient}));
    EXPECT_EQ(got.exit_code, kOk) << got.err;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        EXPECT_NE(sent.err.find("sent " + told[i] + "\n"), std::string::npos) << sent.err;
        EXPECT_NE(got.err.find("received " + told[i] + " into " + (out / files[i]) + "\n"),
                  std::string::npos)
            << got.err;
        // The whole file is compared, header included, so a change to a header field on the way
        // fails here even when the payload is right.
        EXPECT_EQ(read_bytes(out / files[i]), rec::bytes(kinds[i])) << files[i];
    }
    // The directory listing is compared in sorted order, and `files` follows the order of the
    // records: `%00.mem` comes last there but sorts first. Comparing the full list also shows that
    // no other file was left behind.
    std::vector<std::string> sorted = files;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(out.entries(), sorted);
}

TEST(Tool, SendsATextAndAValueAndReceivesThemBack) {
    TempDir work;
    write_bytes(work / "hello.txt", {'H', 'i', '\n'});
    Device dev;
    // One command mixes two sources: --text wraps the raw bytes of a file in a text record, while
    // --value builds its record from the argument alone and needs no file.
    const Finished sent = run(tool(
        {"send", dev.path(), "--text", "HELLO", work / "hello.txt", "--value", "X=42", kPatient}));
    EXPECT_EQ(sent.exit_code, kOk) << sent.err;
    EXPECT_NE(sent.err.find("sent 'HELLO'"), std::string::npos) << sent.err;

    TempDir out;
    const Finished got = run(tool({"receive", dev.path(), "-d", out.path(), kPatient}));
    EXPECT_EQ(got.exit_code, kOk) << got.err;
    // The value goes to stdout and the progress messages go to stderr, so a script can read the
    // number without filtering. The record is written to a file as well, as the check of X.val
    // shows.
    EXPECT_EQ(got.out, "X = 42\n");
    EXPECT_EQ(read_bytes(out / "HELLO.txt"), rec::bytes(rec::text("HELLO", {'H', 'i', '\n'})));
    EXPECT_EQ(read_bytes(out / "X.val"), rec::bytes(rec::value("X", 42)));
}

TEST(Tool, QuietSaysNothingButTheValue) {
    // The device holds a value and a text, so the run shows both halves of the rule: -q silences
    // what is told about the records on stderr, but the value on stdout is a result and stays.
    Device dev(with_role(Role::Send), {rec::value("N", 7), rec::text("T", {1})});
    TempDir out;
    const Finished got = run(tool({"receive", dev.path(), "--dir", out.path(), "-q", kPatient}));
    EXPECT_EQ(got.exit_code, kOk);
    EXPECT_EQ(got.out, "N = 7\n");
    EXPECT_EQ(got.err, "");
}

TEST(Tool, ReceivesAValueRequestAsARecord) {
    Options o = with_role(Role::Send);
    // The store is empty, so the request is what this session is about. It is told on stderr and
    // kept as a file of its own kind, `R.req`.
    o.request = "R";
    Device dev(o);
    TempDir out;
    const Finished got = run(tool({"receive", dev.path(), "--dir", out.path(), kPatient}));
    EXPECT_EQ(got.exit_code, kOk) << got.err;
    EXPECT_NE(got.err.find("asks for the value of 'R'"), std::string::npos) << got.err;
    EXPECT_EQ(out.entries(), std::vector<std::string>{"R.req"});
}

TEST(Tool, PeerCommandServesARoundTrip) {
    TempDir work;
    TempDir store;
    write_bytes(work / "notes.txt", {'a', 'b', 'c'});
    // The peer is a second process of the same tool. Two sessions match the two runs below, one
    // send and one receive, after which the peer ends by itself and the wait at the end can
    // return.
    Child peer(tool({"peer", "--dir", store.path(), "--sessions", "2"}));
    // The peer prints the path of its pseudo-terminal as its first line. Reading it also makes
    // sure that the line exists before the host is started on it.
    const std::string device = peer.first_line();
    ASSERT_FALSE(device.empty());
    EXPECT_EQ(
        run(tool({"send", device, "--text", "NOTES", work / "notes.txt", kPatient})).exit_code,
        kOk);
    TempDir out;
    EXPECT_EQ(run(tool({"receive", device, "--dir", out.path(), kPatient})).exit_code, kOk);
    // Compared with the file in the store and not with the one in `work`: that one holds the three
    // raw bytes, while these two hold a record with its header.
    EXPECT_EQ(read_bytes(out / "NOTES.txt"), read_bytes(store / "NOTES.txt"));
    const Finished ended = peer.wait();
    EXPECT_EQ(ended.exit_code, kOk) << ended.err;
    EXPECT_NE(ended.err.find("session complete"), std::string::npos) << ended.err;
}

TEST(Tool, PeerThatEndsAfterOneSessionLetsTheHostReadItsLastAnswer) {
    // The device's last byte (its answer to END) must reach the host even
    // though the device exits right after writing it.
    TempDir work;
    TempDir store;
    write_bytes(work / "notes.txt", {'x'});
    // One session makes the peer exit straight after the send, which is the moment under test;
    // with more sessions it would stay and keep the line open.
    Child peer(tool({"peer", "--dir", store.path(), "--sessions", "1"}));
    const std::string device = peer.first_line();
    ASSERT_FALSE(device.empty());
    const Finished sent =
        run(tool({"send", device, "--text", "NOTES", work / "notes.txt", kPatient}));
    EXPECT_EQ(sent.exit_code, kOk) << sent.err;
    EXPECT_EQ(peer.wait().exit_code, kOk);
}

// ---- Faults ----------------------------------------------------------------

struct FaultCase {
    // One row of the fault table. The device options carry the fault or the role that provokes it,
    // and `message` is looked up as a part of stderr, so a row may give just the beginning of a
    // longer text.
    std::string label;
    Options device;
    bool sending; // the tool sends; otherwise it receives
    std::string message;
    int exit_code = kFailed;
};

class ToolFault : public testing::TestWithParam<FaultCase> {};

TEST_P(ToolFault, GivesItsMessageAndExitCode) {
    TempDir work;
    write_bytes(work / "t", {'x', 'y', 'z'});
    // The record is stored for both directions. A receiving run is sent it by the device; in a
    // sending run the tool brings a record of the same name with three bytes of its own.
    Device dev(GetParam().device, {rec::text("NOTES", pattern(40))});
    TempDir out;
    const Finished f =
        GetParam().sending
            ? run(tool({"send", dev.path(), "--text", "NOTES", work / "t", kShortest}))
            : run(tool({"receive", dev.path(), "--dir", out.path(), kShortest}));
    EXPECT_EQ(f.exit_code, GetParam().exit_code) << f.err;
    EXPECT_NE(f.err.find(GetParam().message), std::string::npos) << f.err;
    // Counting the newlines makes sure that one failure is told once: a second message, or a
    // `sent` line before the error, would make the count two.
    EXPECT_EQ(std::count(f.err.begin(), f.err.end(), '\n'), 1) << "one line: " << f.err;
    // This bites in the receiving rows, where a cut or damaged record must leave no file. A
    // sending run is not given this directory, so there it holds trivially.
    EXPECT_TRUE(out.entries().empty());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Faults, ToolFault, testing::Values(
    FaultCase{"refused",                with_fault(Role::Receive, Fault::RefuseHeader),     true,  "sending 'NOTES': the peer refused the record (NAK); check that the device takes this kind of record now"},
    FaultCase{"memory_full",            with_fault(Role::Receive, Fault::MemoryFull),       true,  "sending 'NOTES': the peer's memory is full ('$'), or a payload or name could not be allocated; free some memory on the device, then send the record again"},
    FaultCase{"error",                  with_fault(Role::Receive, Fault::ReportError),      true,  "sending 'NOTES': the peer reported an error ('+'), or did not accept the check byte; the data may have been damaged on the line; try again"},
    FaultCase{"unexpected_answer",      with_fault(Role::Receive, Fault::UnexpectedAnswer), true,  "sending 'NOTES': the peer sent an answer that the exchange does not allow; try again, and check that nothing else uses the line"},
    FaultCase{"silent_while_sending",   with_fault(Role::Receive, Fault::FallSilent, 20),   true,  "no answer from the device within 0.1 s: is it connected and waiting to receive?", kNoAnswer},
    FaultCase{"check_byte_refused",     with_fault(Role::Receive, Fault::CorruptCheck),     true,  "sending 'NOTES': the peer reported an error ('+'), or did not accept the check byte"},
    FaultCase{"device_also_sending",    with_role(Role::Send),                              true,  "opening the exchange to send: the peer's handshake byte was not one of those expected; set the device to receive, not to send"},
    FaultCase{"device_only_receiving",  with_role(Role::Receive),                           false, "nothing came from the device within 0.1 s: is it connected and sending?",         kNoAnswer},
    FaultCase{"silent_while_receiving", with_fault(Role::Send, Fault::FallSilent, 80),      false, "nothing came from the device within 0.1 s",                                       kNoAnswer},
    FaultCase{"damaged_check_byte",     with_fault(Role::Send, Fault::CorruptCheck),        false, "the check byte of 'NOTES' does not match its data"}),
    velmo::test::ByLabel());
// clang-format on

TEST(Tool, CannotOpenAMissingDevice) {
    const Finished f = run(tool({"receive", "/nonexistent/tty", kShortest}));
    // A path that does not exist has a code of its own and is found out on opening, without
    // waiting for the time-out.
    EXPECT_EQ(f.exit_code, kNotThere);
    EXPECT_NE(f.err.find("there is no device at /nonexistent/tty"), std::string::npos) << f.err;
}

// ---- Ctrl-C ----------------------------------------------------------------

TEST(Tool, InterruptInThePayloadExitsOneThirtyAndWritesNothing) {
    // The device sends at line speed, so that Ctrl-C comes inside the payload.
    Options paced = with_role(Role::Send);
    paced.pace = true;
    Device dev(paced, {rec::text("NOTES", pattern(3000))});
    TempDir out;
    Child child(tool({"receive", dev.path(), "--dir", out.path(), kShortest}));
    // Polls for up to 5 s (1000 times 5 ms) until 200 bytes have passed. That is more than the
    // opening and a header take and far less than the 3000 bytes of payload, so the signal falls
    // inside the payload.
    for (int i = 0; i < 1000 && dev.device->session_bytes() < 200; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Stops the test here if the bytes did not come: a signal sent earlier would interrupt another
    // phase, and the message checked below names the record being received.
    ASSERT_GE(dev.device->session_bytes(), 200u);
    child.signal(SIGINT);
    const Finished f = child.wait();
    EXPECT_EQ(f.exit_code, kInterrupted) << f.err;
    EXPECT_NE(f.err.find("interrupted: 'NOTES' was not received"), std::string::npos) << f.err;
    EXPECT_TRUE(out.entries().empty());
}

// The tool blocked on a read while the device is silent, in each phase of a
// transfer, at the default time-out (5 s): Ctrl-C ends it at once, with no
// file but those of records that were complete.
struct InterruptCase {
    std::string label;
    std::vector<std::string> command; // DEVICE and DIR put in
    // An empty script is a device that is silent from the start; the tool can still open its line.
    Script device;                    // what it does before it falls silent
    // The full contents of the directory, not a selection: a file that is missing from this list,
    // such as a partial one, fails the case.
    std::vector<std::string> kept;    // the files in DIR afterwards
    int signal = SIGINT;
    int exit_code = kInterrupted;
};

class ToolInterrupt : public testing::TestWithParam<InterruptCase> {};

TEST_P(ToolInterrupt, EndsAtOnceWithNoPartialFile) {
    const InterruptCase& c = GetParam();
    TempDir out;
    // The device comes before the tool because its path goes into the command line. Its thread
    // then waits for the tool to open the line before it plays the first step.
    ScriptedDevice dev(c.device);
    Child child(filled(c.command, dev.path(), out.path()));
    // opened() joins the thread of the script, so from here on the steps have been played and the
    // device is silent. Signalling before that could catch the tool in an earlier phase than the
    // one the label names.
    ASSERT_TRUE(dev.opened()) << "the tool did not open the line";
    std::this_thread::sleep_for(milliseconds(200)); // it is blocked on its read by now
    const auto signalled = Clock::now();
    child.signal(c.signal);
    // This limit and the one second below both lie under the default time-out of 5 s. A tool that
    // noticed the signal only when its read timed out would fail here.
    const Finished f = child.wait(std::chrono::seconds(2));
    const auto took = Clock::now() - signalled;
    EXPECT_EQ(f.exit_code, c.exit_code) << f.err;
    EXPECT_LT(took, std::chrono::seconds(1)) << "waited for the line's time-out";
    EXPECT_NE(f.err.find("velmo: interrupted"), std::string::npos) << f.err;
    EXPECT_EQ(out.entries(), c.kept);
}

// Must stay above kOneRecordSent, which reads it: constants at namespace scope in one source file
// are initialised in the order of their definitions.
const Bytes kFirstPayload = pattern(10);
// A complete text record `A` of 10 bytes: the header block, the host's one-byte answer, the
// payload, and the answer to that. The host can file it as A.txt before anything further comes.
const Script kOneRecordSent = {send(framed(text_block(kFirstPayload.size(), "A"))), await(1),
                               send(framed_payload(kFirstPayload)), await(1)};

// Puts the opening and the complete record `A` in front of `then`. With an empty `then` the device
// falls silent where the next header is due.
Script one_record_then(Script then) {
    Script steps = kOneRecordSent;
    steps.insert(steps.end(), then.begin(), then.end());
    return opening_to_send(steps);
}

// No time-out is given, so the tool uses its default; the tests built on this need that, because
// with the shortest one the tool could give up by itself before the signal arrives.
const std::vector<std::string> kReceive = {"receive", "DEVICE", "--dir", "DIR"};
const std::vector<std::string> kSendValue = {"send", "DEVICE", "--value", "X=1"};

// In the payload row the header announces 3000 bytes and little more than 100 follow, so the tool
// blocks on the remainder. The header row awaits one start mark and a long block, 1 + 49 = 50
// bytes, and then withholds the answer. The traced row keeps `t`, since a trace is no partial
// record. SIGTERM is told with the same `interrupted` text, and just the exit code differs.
INSTANTIATE_TEST_SUITE_P(
    Phases, ToolInterrupt,
    testing::Values(
        InterruptCase{"receive_waiting_for_the_opening_byte", kReceive, {}, {}},
        InterruptCase{"receive_waiting_without_limit",
                      {"receive", "DEVICE", "--dir", "DIR", "--wait"},
                      {},
                      {}},
        InterruptCase{
            "receive_waiting_for_the_next_record", kReceive, one_record_then({}), {"A.txt"}},
        InterruptCase{"receive_in_a_payload",
                      kReceive,
                      one_record_then({send(framed(text_block(3000, "B"))), await(1),
                                       send(framed(pattern(100)))}),
                      {"A.txt"}},
        InterruptCase{"send_waiting_for_the_answer_to_the_opening", kSendValue, {await(1)}, {}},
        InterruptCase{"send_waiting_for_the_answer_to_a_header",
                      kSendValue,
                      {await(1), send({wire::kDc3}), await(1 + wire::kLongBlock)},
                      {}},
        InterruptCase{
            "receive_traced", {"receive", "DEVICE", "--dir", "DIR", "--trace", "DIR/t"}, {}, {"t"}},
        InterruptCase{"terminated", kReceive, {}, {}, SIGTERM, 128 + SIGTERM}),
    velmo::test::ByLabel());

// ---- Existing files and the confirmation question ---------------------------

TEST(Tool, KeepsAnExistingFileUnlessForced) {
    const Record sent = rec::text("NOTES", pattern(30));
    TempDir out;
    write_bytes(out / "NOTES.txt", {'o', 'l', 'd'});
    // The device keeps its record after a session, so the second run is offered the same one and
    // differs from the first just by --force.
    Device dev(with_role(Role::Send), {sent});
    const Finished kept = run(tool({"receive", dev.path(), "--dir", out.path(), kPatient}));
    EXPECT_EQ(kept.exit_code, kFailed);
    EXPECT_NE(kept.err.find("already exists; use --force"), std::string::npos) << kept.err;
    // The old bytes must be intact, not merely a file of that name present: opening it for writing
    // before the check would already have emptied it.
    EXPECT_EQ(read_bytes(out / "NOTES.txt"), (std::vector<uint8_t>{'o', 'l', 'd'}));

    const Finished forced =
        run(tool({"receive", dev.path(), "--dir", out.path(), "--force", kPatient}));
    EXPECT_EQ(forced.exit_code, kOk) << forced.err;
    EXPECT_EQ(read_bytes(out / "NOTES.txt"), rec::bytes(sent));
    // One entry after two runs shows that neither the refused nor the forced one left a temporary
    // file or a renamed copy behind.
    EXPECT_EQ(out.entries(), std::vector<std::string>{"NOTES.txt"});
}

// Typed at the question: Ctrl-C, which interrupts the tool (the test's
// terminal is not the tool's controlling one, so the test sends SIGINT).
const std::string kCtrlC = "\x03";

struct ConfirmCase {
    std::string label;
    std::vector<std::string> flags;
    std::string typed; // typed on the terminal when asked; empty: no terminal
    bool replaced;
    // Keeping the old record is a normal outcome, so the rows that answer no also end with kOk; an
    // interrupted question does not.
    int exit_code = kOk;
    // The device falls silent once it has asked: the host's answer and what
    // it sends after it meet silence.
    bool silent_after_asking = false;
};

class ToolConfirm : public testing::TestWithParam<ConfirmCase> {};

TEST_P(ToolConfirm, PutsTheDevicesQuestion) {
    Options o = with_role(Role::Receive);
    // The device asks only when it already holds the name, which is why the old record is put into
    // its store before the tool starts.
    o.ask_overwrite = true;
    if (GetParam().silent_after_asking) {
        // SYN and DC3, the start mark and the 49-byte block, and '!'.
        o.fault = velmo::peer::Fault::FallSilent;
        // The count covers both directions of the line and comes to 1 + 1 + 1 + 49 + 1 = 53 bytes.
        // One less would silence the question itself; one more would let a byte of what follows
        // through.
        o.silent_after = 1 + 1 + 1 + velmo::wire::kLongBlock + 1;
    }
    // Old and new differ in length, 10 and 300 bytes, so the file in the store shows without doubt
    // which one was kept. The 300 is also the figure that the progress bar check looks for.
    const Record old_one = rec::text("NOTES", pattern(10, 1));
    Device dev(o, {old_one});
    TempDir work;
    const std::vector<uint8_t> text = pattern(300, 2);
    write_bytes(work / "t", text);
    std::vector<std::string> args = {"send", dev.path(), "--text", "NOTES", work / "t", kPatient};
    args.insert(args.end(), GetParam().flags.begin(), GetParam().flags.end());

    Finished f;
    std::string terminal;
    if (GetParam().typed.empty()) {
        // Without a terminal there is nobody to ask: a flag decides, and with no flag the tool
        // keeps what the device has.
        f = run(tool(args));
    } else {
        PtyPair pty(PtyPair::Master::nonblocking);
        // The tool gets the slave end as its terminal, and the test reads what is shown and types
        // the answer through the master.
        Child child(tool(args), {pty.path(), true});
        TerminalReader reader(pty.master());
        // Waits for the question before doing anything. An answer or a signal sent sooner could
        // arrive in another phase, before the device has asked.
        reader.shows({"replace it? [y/N] "}, std::chrono::seconds(5));
        const auto answered = Clock::now();
        // The control byte serves as a marker in the table and is not written to the terminal; the
        // signal is sent in its place.
        if (GetParam().typed == kCtrlC) {
            child.signal(SIGINT);
        } else {
            write_all(pty.master(), velmo::test::text(GetParam().typed));
        }
        f = child.wait(std::chrono::seconds(2));
        // With kPatient the line's time-out is 10 s, so a tool that waited for a silent device
        // after Ctrl-C would miss this limit by far. The other answers are held to it as well.
        EXPECT_LT(Clock::now() - answered, std::chrono::seconds(1));
        // Collected once the tool has ended, so that its last output is included. In these rows
        // the messages are on the terminal, which is why a failure prints this text beside stderr.
        terminal = reader.finish();
    }
    EXPECT_EQ(f.exit_code, GetParam().exit_code) << f.err << terminal;
    // Checked against the store of the device and not against the messages, so a tool that claims
    // a replacement it did not make is found out.
    const Bytes expected =
        GetParam().replaced ? rec::bytes(rec::text("NOTES", text)) : rec::bytes(old_one);
    EXPECT_EQ(read_bytes(dev.store / "NOTES.txt"), expected);
    if (!GetParam().typed.empty()) {
        EXPECT_NE(terminal.find("the device already has 'NOTES': replace it? [y/N]"),
                  std::string::npos)
            << terminal;
        // The bar is expected just where a payload went out. In the rows that keep the old record
        // there are no 300 bytes to count.
        if (GetParam().replaced) {
            EXPECT_NE(terminal.find("300/300 B 100%"), std::string::npos)
                << "a progress bar on the terminal: " << terminal;
        }
    }
}

// An empty line keeps the record, as the capital N in the question promises. The last row repeats
// Ctrl-C on a device that stops answering after its question, so that ending the exchange cannot
// rely on a reply.
INSTANTIATE_TEST_SUITE_P(
    Answers, ToolConfirm,
    testing::Values(ConfirmCase{"yes_flag", {"--yes"}, "", true},
                    ConfirmCase{"no_flag", {"--no"}, "", false},
                    ConfirmCase{"no_terminal_keeps", {}, "", false},
                    ConfirmCase{"typed_yes", {}, "y\n", true},
                    // Blanks and case do not matter; Enter may send CR.
                    ConfirmCase{"typed_yes_loosely", {}, " YeS \r", true},
                    ConfirmCase{"typed_no", {}, "n\n", false},
                    ConfirmCase{"typed_enter_keeps", {}, "\n", false},
                    ConfirmCase{"ctrl_c", {}, kCtrlC, false, kInterrupted},
                    ConfirmCase{"ctrl_c_silent_device", {}, kCtrlC, false, kInterrupted, true}),
    velmo::test::ByLabel());

// ---- The command line and record files ---------------------------------------

struct UsageCase {
    std::string label;
    // Without the path of the tool, which tool() puts in front; an empty list runs the bare
    // command.
    std::vector<std::string> args;
    // A part of the message. Where a limit is tested, the row takes a value just outside it: 0 and
    // 256 for a time-out of 1 to 255, 2560 for a value of 0 to 2559, and the nine characters of
    // `LONGNAME9` for a name of at most 8.
    std::string message;
};

class ToolUsage : public testing::TestWithParam<UsageCase> {};

TEST_P(ToolUsage, ExitsTwoWithAMessage) {
    const Finished f = run(tool(GetParam().args));
    EXPECT_EQ(f.exit_code, kUsage) << f.err;
    EXPECT_NE(f.err.find(GetParam().message), std::string::npos) << f.err;
    EXPECT_NE(f.err.find("Try 'velmo --help'."), std::string::npos) << f.err;
    // Complaints go to stderr alone, so a script that reads stdout is not handed an error text as
    // data.
    EXPECT_EQ(f.out, "");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Errors, ToolUsage, testing::Values(
    UsageCase{"no_command",           {},                                                  "a command is missing"},
    UsageCase{"unknown_command",      {"fetch"},                                           "unknown command 'fetch'"},
    UsageCase{"unknown_option",       {"send", "/dev/null", "--loud"},                     "unknown option '--loud'"},
    UsageCase{"send_without_device",  {"send"},                                            "send needs a DEVICE"},
    UsageCase{"send_without_records", {"send", "/dev/null"},                               "send needs a FILE"},
    UsageCase{"timeout_zero",         {"send", "/dev/null", "--value", "X=1", "-t", "0"},  "--timeout wants a whole number from 1 to 255, not '0'"},
    UsageCase{"timeout_too_long",     {"receive", "/dev/null", "--timeout=256"},           "--timeout wants a whole number from 1 to 255"},
    UsageCase{"timeout_missing",      {"receive", "/dev/null", "--timeout"},               "option --timeout needs a value"},
    UsageCase{"value_without_number", {"send", "/dev/null", "--value", "X"},               "--value wants NAME=NUMBER"},
    UsageCase{"value_fraction",       {"send", "/dev/null", "--value", "X=4.5"},           "a whole number from 0 to 2559"},
    UsageCase{"value_too_large",      {"send", "/dev/null", "--value", "X=2560"},          "a whole number from 0 to 2559"},
    UsageCase{"name_too_long",        {"send", "/dev/null", "--value", "LONGNAME9=1"},     "a record name has 1 to 8 characters"},
    UsageCase{"value_empty",          {"send", "/dev/null", "--value", "X="},              "a whole number from 0 to 2559"},
    UsageCase{"value_not_a_number",   {"send", "/dev/null", "--value", "X=nan"},           "a whole number from 0 to 2559"},
    UsageCase{"value_infinite",       {"send", "/dev/null", "--value", "X=inf"},           "a whole number from 0 to 2559"},
    UsageCase{"value_trailing_text",  {"send", "/dev/null", "--value", "X=12a"},           "a whole number from 0 to 2559"},
    UsageCase{"name_empty",           {"send", "/dev/null", "--value", "=1"},              "a record name has 1 to 8 characters"},
    UsageCase{"text_with_two_files",  {"send", "/dev/null", "--text", "A", "f", "g"},      "--text NAME takes exactly one FILE"},
    UsageCase{"text_given_twice",     {"send", "/dev/null", "--text", "A", "--text", "B", "f"}, "--text NAME takes exactly one FILE"},
    UsageCase{"yes_and_no",           {"send", "/dev/null", "--value", "X=1", "-y", "-n"}, "--yes and --no exclude each other"},
    UsageCase{"receive_two_devices",  {"receive", "/dev/null", "/dev/zero"},               "receive needs exactly one DEVICE"},
    UsageCase{"info_without_files",   {"info"},                                            "info needs a FILE"},
    UsageCase{"receive_two_dirs",     {"receive", "/dev/null", "--dir", "a", "-d", "b"},   "--dir is given once"},
    UsageCase{"tap_without_device",   {"tap"},                                             "tap needs exactly one DEVICE"},
    UsageCase{"tap_two_devices",      {"tap", "/dev/null", "/dev/zero"},                   "tap needs exactly one DEVICE"},
    UsageCase{"ports_with_operand",   {"ports", "extra"},                                  "ports takes USB selectors (usb:VID:PID[:SERIAL]), not 'extra'"},
    UsageCase{"peer_with_operand",    {"peer", "extra"},                                   "peer takes no operand 'extra'"},
    UsageCase{"peer_two_roles",       {"peer", "--send", "--receive"},                     "exclude each other"},
    UsageCase{"peer_two_faults",      {"peer", "--refuse", "--error"},                     "only one fault"},
    UsageCase{"peer_count_and_trace", {"peer", "--count", "2", "--trace", "t"},            "--trace watches one device: drop --count"},
    UsageCase{"peer_count_zero",      {"peer", "--count", "0"},                            "--count wants a whole number from 1 to 1024, not '0'"},
    UsageCase{"peer_sessions_zero",   {"peer", "--sessions", "0"},                         "--sessions wants a whole number from 1 to"},
    UsageCase{"peer_silent_after_word", {"peer", "--silent-after", "x"},                   "--silent-after wants a whole number from 0 to"},
    UsageCase{"extract_two_outputs",  {"extract", "a", "-o", "x", "-o", "y"},              "extract writes into one --output"}),
    velmo::test::ByLabel());
// clang-format on

// A trace that cannot be written fails the command before a byte of the
// exchange, whichever command watches the line.
TEST(Tool, ATraceFileThatCannotBeWrittenFailsBeforeAnyExchange) {
    TempDir work;
    PtyPair device(PtyPair::Master::nonblocking);
    // The directory `missing` is not created, so opening the trace fails with ENOENT, the error
    // whose text is expected below.
    const std::string trace = work / "missing/trace";
    // The peer makes a line of its own and does not touch `device`, so for it the last check of
    // the loop holds trivially; the other three commands are pointed at the line that is watched.
    const std::vector<std::string> commands[] = {
        {"peer", "--trace", trace, "--sessions", "1"},
        {"send", device.path(), "--value", "X=1", "--trace", trace},
        {"receive", device.path(), "--dir", work.path(), "--trace", trace},
        {"tap", device.path(), "--trace", trace},
    };
    for (const std::vector<std::string>& command : commands) {
        SCOPED_TRACE(command[0]);
        const Finished f = run(tool(command));
        EXPECT_EQ(f.exit_code, kFailed) << f.err;
        // Equality and not a search: a second message, for instance about the device, would show
        // that the command went on after the failure. The reason is taken from strerror so that it
        // matches the wording of the C library in use.
        EXPECT_EQ(f.err,
                  "velmo: cannot write the trace " + trace + ": " + std::strerror(ENOENT) + "\n");
        EXPECT_TRUE(read_waiting(device.master()).empty()) << "nothing went to the device";
    }
}

TEST(Tool, RefusesFilesThatAreNoRecordsBeforeOpeningTheDevice) {
    TempDir work;
    write_bytes(work / "junk", {'j', 'u', 'n', 'k', 0, 0, 0, 0, 0, 0});
    std::vector<uint8_t> cut = rec::bytes(rec::text("CUT", pattern(20)));
    // The header still announces 20 bytes while 19 are left, which are the two numbers that the
    // message must give.
    cut.pop_back();
    write_bytes(work / "cut", cut);
    write_bytes(work / "end", block(text("END"), wire::kLongBlock));
    // An END record is a record file, but not one to send: refused as input
    // the line does not take (exit 2), where the others are files that fail.
    const struct {
        std::string file;
        int exit_code;
        std::string message;
    } cases[] = {{work / "missing", kFailed, "cannot read"},
                 {work / "junk", kFailed,
                  "matches no kind of record; to send its bytes as a text "
                  "record, give --text NAME " +
                      work / "junk"},
                 {work / "cut", kFailed, "announces 20 payload bytes but 19 follow"},
                 {work / "end", kUsage,
                  work / "end" + ": an END record is not sent: a send ends with one of its own"},
                 {work.path(), kFailed, work.path() + " is a directory, not a record file"}};
    for (const auto& c : cases) {
        // The device path does not exist either. A tool that opened the line first would end with
        // kNotThere and complain about the device, so getting the file's own message shows that
        // files are checked before the line.
        const Finished f = run(tool({"send", "/nonexistent/tty", c.file}));
        EXPECT_EQ(f.exit_code, c.exit_code) << c.file;
        EXPECT_NE(f.err.find(c.message), std::string::npos) << f.err;
        EXPECT_EQ(f.err.find("cannot open"), std::string::npos) << f.err;
        // The standard library's own text for a failed read, as libstdc++ gives it for a
        // directory, must not reach the user in place of a plain message.
        EXPECT_EQ(f.err.find("basic_filebuf"), std::string::npos) << f.err;
    }
}

TEST(Tool, InfoShowsKindNamePayloadAndHeader) {
    TempDir work;
    rec::write_into(work.path(), rec::colour_screen());
    write_bytes(work / "junk", {1, 2, 3});
    // A good and a bad file in one call: the good one is still described on stdout, the bad one is
    // told on stderr, and the exit code reports the failure.
    const Finished f = run(tool({"info", work / "SCREEN.dc", work / "junk"}));
    EXPECT_EQ(f.exit_code, kFailed) << "one file is no record";
    EXPECT_NE(f.out.find("kind      DC@ (format 3, datatype 0)"), std::string::npos) << f.out;
    EXPECT_NE(f.out.find("name      'SCREEN'"), std::string::npos) << f.out;
    EXPECT_NE(f.out.find("payload   3075 bytes"), std::string::npos) << f.out;
    // The search runs across the line break into the first header bytes, so the announced size and
    // the start of the dump are checked together.
    EXPECT_NE(f.out.find("header    39 bytes:\n    44 43 40 ff"), std::string::npos) << f.out;
    EXPECT_NE(f.err.find("too short to hold a header block"), std::string::npos) << f.err;
}

TEST(Tool, HelpAndVersion) {
    const Finished help = run(tool({"--help"}));
    // Help that was asked for is a result: it goes to stdout and ends with kOk, where a wrong
    // command line ends with kUsage and leaves stdout empty.
    EXPECT_EQ(help.exit_code, kOk);
    EXPECT_NE(help.out.find("velmo send DEVICE FILE..."), std::string::npos);
    const Finished send_help = run(tool({"send", "--help"}));
    EXPECT_EQ(send_help.exit_code, kOk);
    EXPECT_NE(send_help.out.find("--value NAME=NUMBER"), std::string::npos);
    const Finished version = run(tool({"--version"}));
    EXPECT_EQ(version.exit_code, kOk);
    // Tests that the output begins with the name and leaves the number open, so a new version does
    // not break the test.
    EXPECT_EQ(version.out.rfind("velmo ", 0), 0u) << version.out;
}

// ---- Bytes out of place, and lengths no record has ------------------------------

struct WrongByteCase {
    std::string label;
    // Sends one wrong byte or one wrong header block, at the place that the label names.
    Script device;
    std::string message;
};

class ToolWrongByte : public testing::TestWithParam<WrongByteCase> {};

// At the default time-out, so that a byte out of place cannot pass for
// silence: the device sends it at once.
TEST_P(ToolWrongByte, IsToldAsWhatItIsNotAsSilence) {
    TempDir out;
    ScriptedDevice dev(GetParam().device);
    const Finished f = run(filled(kReceive, dev.path(), out.path()));
    EXPECT_EQ(f.exit_code, kFailed) << f.err;
    EXPECT_NE(f.err.find(GetParam().message), std::string::npos) << f.err;
    // The time-out messages contain `within 0.1 s` or the like, so the absence of this word shows
    // that the byte was judged when it came and was not taken for silence.
    EXPECT_EQ(f.err.find("within"), std::string::npos) << f.err;
    EXPECT_TRUE(out.entries().empty());
}

// The first row sends its byte in place of the SYN and so does without opening_to_send. In the
// last row the payload length is the size field less two: a field of 1 gives 1 - 2, which wraps in
// 32 unsigned bits to 4294967295, and the tool must refuse that length instead of waiting for so
// many bytes.
INSTANTIATE_TEST_SUITE_P(
    Places, ToolWrongByte,
    testing::Values(
        WrongByteCase{"opening_byte",
                      {send({'X'})},
                      "velmo: opening the exchange to receive: the peer's handshake byte was not "
                      "one of those expected"},
        WrongByteCase{"start_mark_of_a_header", opening_to_send({send({'X'})}),
                      "velmo: receiving the next record: the device answered out of place: a "
                      "byte came where a start mark was due"},
        WrongByteCase{
            "start_mark_of_a_payload",
            opening_to_send({send(framed(text_block(10, "NOTES"))), await(1), send({'X'})}),
            "velmo: receiving 'NOTES': the device answered out of place: a byte came "
            "where a start mark was due"},
        WrongByteCase{"size_field_below_two",
                      opening_to_send({send(framed(with_size_field(text_block(0, "HUGE"), 1)))}),
                      "velmo: receiving 'HUGE': the device announced a payload of 4294967295 "
                      "bytes, more than any record holds (at most 65535): its header block is "
                      "damaged"}),
    velmo::test::ByLabel());

// ---- Writing what was received ---------------------------------------------------

TEST(Tool, AFileThatCannotBeWrittenIsToldWithoutSuggestingForce) {
    Device dev(with_role(Role::Send), {rec::text("NOTES", pattern(3000))});
    TempDir out;
    ChildSetup small_files;
    // The payload of 3000 bytes is three times this limit, so the write fails partway and there is
    // a partial file to clean up.
    small_files.file_size_limit = 1000; // a write past it fails, as on a full disk
    const Finished f =
        run(tool({"receive", dev.path(), "--dir", out.path(), kPatient}), small_files);
    EXPECT_EQ(f.exit_code, kFailed) << f.err;
    EXPECT_NE(f.err.find("velmo: cannot write " + (out / "NOTES.txt") + ": File too large"),
              std::string::npos)
        << f.err;
    // Forcing helps against a file that already exists. Here the write itself failed, and the hint
    // would send the user the wrong way.
    EXPECT_EQ(f.err.find("--force"), std::string::npos) << f.err;
    EXPECT_TRUE(out.entries().empty()) << "no partial file";
}

TEST(Tool, ReceiveMakesItsDirectoryWithItsParentsBeforeTheFirstByte) {
    Device dev(with_role(Role::Send), {rec::text("NOTES", pattern(30))});
    TempDir out;
    // None of the three levels exists yet, so making just the last one would fail.
    const std::string nested = out / "new/and/nested";
    const Finished f = run(tool({"receive", dev.path(), "--dir", nested, kPatient}));
    EXPECT_EQ(f.exit_code, kOk) << f.err;
    EXPECT_EQ(read_bytes(nested + "/NOTES.txt"), rec::bytes(rec::text("NOTES", pattern(30))));
}

TEST(Tool, ReceiveRefusesABadDirectoryAtOnceWithoutOpeningTheLine) {
    TempDir work;
    write_bytes(work / "file", {'x'});
    // The second path leads through a regular file, so it fails in making the directory, with the
    // system's `Not a directory`; the first exists already but is of the wrong kind.
    const struct {
        std::string dir;
        std::string message;
    } cases[] = {
        {work / "file", "velmo: cannot write into " + work / "file" + ": it is not a directory\n"},
        {work / "file/sub",
         "velmo: cannot make the directory " + work / "file/sub" + ": Not a directory\n"}};
    for (const auto& c : cases) {
        // A fresh line for each case, with nothing serving it. Settings left by one run could
        // otherwise be taken for those of the next.
        const PtyPair line;
        const Finished f = run(tool({"receive", line.path(), "--dir", c.dir}));
        EXPECT_EQ(f.exit_code, kFailed) << f.err;
        EXPECT_EQ(f.err, c.message);
        // host_opened() looks for the two stop bits that opening the line sets. A deadline of zero
        // makes it a look at the present state, which is enough because the tool has already
        // ended.
        EXPECT_FALSE(host_opened(line, milliseconds(0))) << "the line was opened";
    }
}

// ---- Scripts ---------------------------------------------------------------------

TEST(Tool, ReceiveJsonSummarisesEachRecordWithItsNameEscaped) {
    // The name is written as two literals because a hex escape takes as many hex digits as follow:
    // in one piece, `x01B` would be read as the single byte 0x1B. The control byte has to show up
    // escaped in two ways, as JSON in `name` and with a percent sign in `file`.
    Device dev(with_role(Role::Send), {rec::text("HELLO", {'H', 'i'}), rec::value("N", 7),
                                       rec::text("A\x01"
                                                 "B",
                                                 {1})});
    TempDir out;
    // With --json the value of N appears as a field of its line; the plain `N = 7` must be gone,
    // since the exact comparison below leaves no room for it.
    const Finished f = run(tool({"receive", dev.path(), "--dir", out.path(), "--json", kPatient}));
    EXPECT_EQ(f.exit_code, kOk) << f.err;
    // The store sends its records in the order of their file names.
    EXPECT_EQ(f.out, "{\"name\": \"A\\u0001B\", \"kind\": \"TXT/PG\", \"length\": 1, \"file\": \"" +
                         (out / "A%01B.txt") +
                         "\", \"check\": \"ok\", \"header\": \"ok\", \"value\": null}\n"
                         "{\"name\": \"HELLO\", \"kind\": \"TXT/PG\", \"length\": 2, \"file\": \"" +
                         (out / "HELLO.txt") +
                         "\", \"check\": \"ok\", \"header\": \"ok\", \"value\": null}\n"
                         "{\"name\": \"N\", \"kind\": \"VAL/VM\", \"length\": 14, \"file\": \"" +
                         (out / "N.val") +
                         "\", \"check\": \"ok\", \"header\": \"ok\", \"value\": 7}\n");
}

TEST(Tool, ReceiveJsonTellsARecordThatWasNotWritten) {
    // The record arrives in full and just its check byte is wrong, so name, kind and length can
    // still be told. The null `file` says that nothing was written, and the exit code reports the
    // failure too.
    Device dev(with_fault(Role::Send, Fault::CorruptCheck), {rec::text("NOTES", {1, 2})});
    TempDir out;
    const Finished f = run(tool({"receive", dev.path(), "--dir", out.path(), "--json", kPatient}));
    EXPECT_EQ(f.exit_code, kFailed) << f.err;
    EXPECT_EQ(f.out, "{\"name\": \"NOTES\", \"kind\": \"TXT/PG\", \"length\": 2, \"file\": null, "
                     "\"check\": \"damaged\", \"header\": \"ok\", \"value\": null}\n");
}

TEST(Tool, SendsStdinAsATextRecord) {
    TempDir work;
    const Bytes text = pattern(500);
    write_bytes(work / "in", text);
    Device dev(with_role(Role::Receive));
    ChildSetup from_file;
    from_file.stdin_path = work / "in";
    // A dash in place of the FILE reads stdin. With --text the bytes are taken as they come and
    // wrapped in a record of the given name.
    const Finished f = run(tool({"send", dev.path(), "--text", "PIPED", "-", kPatient}), from_file);
    EXPECT_EQ(f.exit_code, kOk) << f.err;
    EXPECT_EQ(read_bytes(dev.store / "PIPED.txt"), rec::bytes(rec::text("PIPED", text)));
}

TEST(Tool, SendsARecordFileGivenOnStdin) {
    TempDir work;
    const Record value = rec::value("PIPED", 42);
    write_bytes(work / "in", rec::bytes(value));
    Device dev(with_role(Role::Receive));
    ChildSetup from_file;
    from_file.stdin_path = work / "in";
    // Without --text the bytes on stdin must already be a record file. Name and kind come from its
    // header, which is why the store ends up with PIPED.val although no name is on the command
    // line.
    const Finished f = run(tool({"send", dev.path(), "-", kPatient}), from_file);
    EXPECT_EQ(f.exit_code, kOk) << f.err;
    EXPECT_EQ(read_bytes(dev.store / "PIPED.val"), rec::bytes(value));
}

// ---- Waiting for the device --------------------------------------------------------

// A device that starts after six time-outs.
constexpr milliseconds kLate{600};

struct WaitCase {
    std::string label;
    std::vector<std::string> flags;
    Script device;
    // Counted from the moment the tool opens the line and not from the start of the test, so a
    // slow start of the process does not use up the pause.
    milliseconds slow_start; // before the device's first byte
    int exit_code;
    std::string told; // on stderr
};

class ToolWait : public testing::TestWithParam<WaitCase> {};

// With the shortest time-out: only waiting without limit outlasts the
// device's pause before its first byte.
TEST_P(ToolWait, WaitsForTheFirstByteOnlyWhenAsked) {
    TempDir out;
    ScriptedDevice dev(GetParam().device, GetParam().slow_start);
    // The flags of the row are added after the shared arguments; the placeholders are filled in
    // last, when both paths are known.
    std::vector<std::string> args = {"receive", "DEVICE", "--dir", "DIR", kShortest};
    args.insert(args.end(), GetParam().flags.begin(), GetParam().flags.end());
    const Finished f = run(filled(args, dev.path(), out.path()));
    EXPECT_EQ(f.exit_code, GetParam().exit_code) << f.err;
    EXPECT_NE(f.err.find(GetParam().told), std::string::npos) << f.err;
}

// The first device opens late and ends at once without a record, which is still a complete
// session. Without --wait the tool gives up after 0.1 s, long before the 600 ms are over. The last
// row shows where the waiting without limit ends: after the SYN has come, the usual time-out
// applies again.
INSTANTIATE_TEST_SUITE_P(
    Devices, ToolWait,
    testing::Values(WaitCase{"late_device_with_wait",
                             {"--wait"},
                             opening_to_send({send(framed(end_block())), await(1)}),
                             kLate,
                             kOk,
                             "waiting for the device\u2026 (Ctrl-C to stop)\n"},
                    WaitCase{"late_device_without_wait",
                             {},
                             {send({wire::kSyn})},
                             kLate,
                             kNoAnswer,
                             "nothing came from the device within 0.1 s"},
                    WaitCase{"silent_after_the_first_byte",
                             {"--wait"},
                             {send({wire::kSyn}), await(1)},
                             milliseconds(0),
                             kNoAnswer,
                             "nothing came from the device within 0.1 s"}),
    velmo::test::ByLabel());

TEST(Tool, WaitsByDefaultWhenStderrIsATerminalUnlessToldNotTo) {
    for (const bool no_wait : {false, true}) {
        // An empty script: the device sends nothing, so how the tool ends depends on its own
        // patience alone.
        ScriptedDevice dev({});
        TempDir out;
        std::vector<std::string> args = {"receive", dev.path(), "--dir", out.path(), kShortest};
        if (no_wait) args.push_back("--no-wait");
        PtyPair terminal(PtyPair::Master::nonblocking);
        // Giving the tool a terminal is the point of the test, since that is what turns the
        // waiting on; in the table above the same command without --wait gives up.
        Child child(tool(args), {terminal.path(), true});
        ASSERT_TRUE(dev.opened());
        std::this_thread::sleep_for(milliseconds(500)); // five time-outs
        child.signal(SIGINT);
        const Finished f = child.wait(std::chrono::seconds(2));
        // Read after the tool has ended, so that the whole of its output is there.
        const Bytes shown = read_waiting(terminal.master());
        const std::string seen(shown.begin(), shown.end());
        if (no_wait) {
            // After five time-outs the tool has long given up by itself, so the signal comes too
            // late to change its exit code. In the other branch the code is that of the interrupt,
            // which shows that the tool was still waiting.
            EXPECT_EQ(f.exit_code, kNoAnswer) << seen;
            EXPECT_EQ(seen.find("waiting"), std::string::npos) << seen;
        } else {
            EXPECT_EQ(f.exit_code, kInterrupted) << seen;
            EXPECT_NE(seen.find("waiting for the device\u2026 (Ctrl-C to stop)"), std::string::npos)
                << seen;
        }
    }
}

} // namespace
