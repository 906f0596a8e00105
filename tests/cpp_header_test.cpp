// SPDX-License-Identifier: MIT
// The C++ header over a real pseudo-terminal: owning line, records and
// chains, callables as status callbacks, and results as values.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "pty_pair.hpp"
#include "support/blocks.hpp"
#include "support/scripted_line.hpp"
#include "velmo.hpp"
#include "wire.hpp"

using velmo::pty::PtyPair;
using velmo::test::await;
using velmo::test::Bytes;
using velmo::test::concat;
using velmo::test::framed;
using velmo::test::generated_block;
using velmo::test::Script;
using velmo::test::ScriptedLine;
using velmo::test::send;
using velmo::test::text_block;
using namespace velmo::wire;

namespace {

// Keeps the waits on a silent peer as brief as the test support allows, since a few cases run into
// a timeout on purpose.
const velmo::Timeout kShortest{velmo::test::kShortestTimeout};

// F_GETFD changes nothing on the descriptor, so it serves as a probe. EBADF alone counts as
// closed; a failure with another errno still means the number refers to something open.
bool is_open_descriptor(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// A "VAL" block of datatype VM, as a peer sends it.
const Bytes kValueBlock =
    velmo::test::block(velmo::test::hex("56 41 4c 00 56 4d 00 01 00 01"), kLongBlock, "X");

// The bytes sum to 6, so the check byte that follows them on the wire is 0x100 - 6 = 0xFA, the
// value the send tests expect.
const Bytes kPayload = {0x01, 0x02, 0x03};

// The peer accepts the header block and the payload.
Script accepting_peer(std::size_t payload) {
    // A generated header block is 49 bytes and its start mark makes 50. The payload travels with a
    // start mark before it and a check byte after it, hence the two extra: 3 payload bytes make
    // the peer wait for 5.
    return {await(50), send({kAck}), await(payload + 2), send({kAck})};
}

// Ownership is followed through a move construction, a move assignment and a release. Since
// descriptors are plain numbers, the test asks the system whether the number is still open instead
// of relying on what the Line reports.
TEST(CppLine, OpensClosesAndMovesItsDescriptor) {
    const PtyPair pty;
    int fd = -1;
    {
        auto opened = velmo::Line::open(pty.path().c_str(), kShortest);
        ASSERT_TRUE(opened) << opened.error().message();
        velmo::Line moved = std::move(opened).value();
        fd = moved.fd();
        EXPECT_TRUE(is_open_descriptor(fd));
        // A Line on -1 holds no descriptor, so the assignment below has nothing to close and only
        // has to take over the one from moved.
        velmo::Line owner(-1);
        owner = std::move(moved);
        // Reading the moved-from Line is deliberate: it must have given up the descriptor, or two
        // destructors would close the same number.
        EXPECT_FALSE(moved.is_open());
        EXPECT_EQ(owner.fd(), fd);
        EXPECT_TRUE(is_open_descriptor(fd));
    }
    // All the Line objects went out of scope with the block above. Nothing was opened since, so
    // the number cannot have been handed out again and must be closed.
    EXPECT_FALSE(is_open_descriptor(fd));

    auto released = velmo::Line::open(pty.path().c_str(), kShortest);
    ASSERT_TRUE(released);
    // After release() the caller owns the descriptor. Assigning a fresh Line over the result on
    // the next line would close it if the old Line still held on to it.
    const int kept = released->release();
    released = velmo::Line(-1);
    EXPECT_TRUE(is_open_descriptor(kept));
    // No Line owns this descriptor any more, so the test has to close it itself.
    velmo_close(kept);
}

TEST(CppLine, OpenFailuresAreErrorCodes) {
    const auto missing = velmo::Line::open("/nonexistent/velmo-line");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);

    // /dev/null opens without trouble, so the failure comes from the terminal step: terminal calls
    // on a non-terminal give ENOTTY, which is the errc checked here.
    const auto not_a_terminal = velmo::Line::open("/dev/null");
    ASSERT_FALSE(not_a_terminal);
    EXPECT_EQ(not_a_terminal.error(), std::errc::inappropriate_io_control_operation);

    // 256 tenths would wrap to "wait forever" in the line settings.
    const PtyPair pty;
    const auto too_long = velmo::Line::open(pty.path().c_str(), velmo::kMaxTimeout + kShortest);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error(), std::errc::invalid_argument);
    // The limit itself is accepted, which pins the check to "greater than" and not "greater than
    // or equal".
    EXPECT_TRUE(velmo::Line::open(pty.path().c_str(), velmo::kMaxTimeout));
}

TEST(CppHandshake, SendAndReceiveGiveModesAndStatuses) {
    // run() plays the peer's steps while the lambda works on the line, and gives back the lambda's
    // own result. What the line sent is then found in written.
    ScriptedLine normal;
    EXPECT_TRUE(
        normal.run({await(1), send({kDc3})}, [](velmo::Line& l) { return l.handshake_send(); }));
    EXPECT_EQ(normal.written, Bytes{kSyn});

    ScriptedLine interactive;
    EXPECT_TRUE(interactive.run({await(1), send({kAck})}, [](velmo::Line& l) {
        return l.handshake_send(velmo::Mode::interactive);
    }));
    // The opening byte tells the peer the mode: kSyn when no mode is given, kAck for interactive.
    // The peer's accepting answer differs in the same way, kDc3 against kAck.
    EXPECT_EQ(interactive.written, Bytes{kAck});
    // The line remembers the mode after the handshake; later transfers on the same line depend on
    // it.
    EXPECT_EQ(interactive.line.mode(), velmo::Mode::interactive);

    // A kNak from the peer is an answer, so it is reported as handshake_failed, unlike the silent
    // peer at the end of this test, which gives io_error.
    ScriptedLine refused;
    const auto failed =
        refused.run({await(1), send({kNak})}, [](velmo::Line& l) { return l.handshake_send(); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), velmo::Status::handshake_failed);

    ScriptedLine receiver;
    // The receiving side learns the mode from the byte it gets: kNak asks for interactive, and
    // kDc3 goes back as the answer.
    const auto mode = receiver.run({send({kNak}), await(1)},
                                   [](velmo::Line& l) { return l.handshake_receive(); });
    ASSERT_TRUE(mode);
    EXPECT_EQ(*mode, velmo::Mode::interactive);
    EXPECT_EQ(receiver.written, Bytes{kDc3});

    // With an empty script no byte arrives, so the wait runs out and the receive fails with
    // io_error.
    ScriptedLine silent;
    const auto none = silent.run({}, [](velmo::Line& l) { return l.handshake_receive(); });
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), velmo::Status::io_error);
}

TEST(CppSend, CapturingLambdaFollowsEveryByte) {
    ScriptedLine w;
    velmo::Record record = velmo::Record::text("AB", kPayload);
    std::vector<velmo::Status> seen;
    int last_index = -1;
    const auto sent = w.run(accepting_peer(kPayload.size()), [&](velmo::Line& l) {
        // This lambda returns nothing. Such a callable can only watch, and the transfer goes on
        // after each call.
        return l.send(record, [&](velmo::RecordView r) {
            seen.push_back(r.status());
            last_index = r.transmitted();
        });
    });
    ASSERT_TRUE(sent) << velmo::message(sent.error());
    // The record ends as done although the callable's last call still saw sending_data: the final
    // status is set on the record without another call.
    EXPECT_EQ(record.status(), velmo::Status::done);
    EXPECT_EQ(w.written,
              concat({framed(generated_block(*record.get())), framed(kPayload), {0xFA}}));
    // 49 header bytes and one call after the block, 3 payload bytes and one after.
    ASSERT_EQ(seen.size(), 54u);
    EXPECT_EQ(seen.front(), velmo::Status::sending_header);
    EXPECT_EQ(seen.back(), velmo::Status::sending_data);
    EXPECT_EQ(last_index, 3); // the call after the payload sees the count
}

// transmitted() counts from 0, so 4 is the fifth byte. The status is not looked at, and the header
// block is sent first, so the stop falls inside the header.
bool stop_after_fifth_byte(velmo::RecordView r) { return r.transmitted() == 4; }

TEST(CppSend, ReturningTrueStopsTheTransfer) {
    // A plain function serves as well as a lambda.
    ScriptedLine w;
    velmo::Record record = velmo::Record::text("AB", kPayload);
    const auto sent =
        w.run({await(6)}, [&](velmo::Line& l) { return l.send(record, stop_after_fifth_byte); });
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), velmo::Status::cancelled);
    EXPECT_EQ(w.written.size(), 6u); // the start mark and bytes 0 to 4
}

// The peer may answer the header with kConfirm, and the callable's return value then decides. True
// means "go on" at that point, while at other calls it stops the transfer, so the lambda tests the
// status before it returns confirm.
TEST(CppSend, ConfirmationIsAskedOfTheCallable) {
    for (const bool confirm : {true, false}) {
        ScriptedLine w;
        velmo::Record record = velmo::Record::text("AB", kPayload);
        Script script{await(50), send({kConfirm}), await(1), send({kAck})};
        // A payload follows only when the answer was yes: start mark, 3 bytes and check byte make
        // 5. After a refusal the peer's script ends with its kAck.
        if (confirm) script.insert(script.end(), {await(5), send({kAck})});
        const auto sent = w.run(script, [&](velmo::Line& l) {
            return l.send(record, [&](velmo::RecordView r) {
                return r.status() == velmo::Status::confirm && confirm;
            });
        });
        EXPECT_EQ(bool(sent), confirm);
        // The header frame fills positions 0 to 49, so position 50 holds the one-byte answer to
        // kConfirm.
        EXPECT_EQ(w.written.at(50), confirm ? kAck : kNak);
        EXPECT_EQ(record.status(), confirm ? velmo::Status::done : velmo::Status::cancelled);
    }
}

struct CallableFailed : std::runtime_error {
    CallableFailed() : std::runtime_error("callable failed") {}
};

// The exception has to wait until the C transfer has ended, and only then reaches the caller. The
// record must by then be back in order: cancelled, with the caller's own future pointer in place.
TEST(CppSend, ThrowingCallableStopsTheTransferAndRethrowsAfterIt) {
    ScriptedLine w;
    velmo::Record record = velmo::Record::text("AB", kPayload);
    int marker = 0;
    // Only the address matters here; it is compared after the throw to show that the field comes
    // back as the caller left it.
    record.get()->future = &marker;
    int calls = 0;
    EXPECT_THROW((void)w.run({await(4)},
                             [&](velmo::Line& l) {
                                 return l.send(record, [&](velmo::RecordView r) {
                                     ++calls;
                                     // The calls see indexes 0, 1 and 2, so the third one throws.
                                     // By then the start mark and three header bytes are out,
                                     // which makes the 4 bytes the peer awaits.
                                     if (r.transmitted() == 2) throw CallableFailed();
                                 });
                             }),
                 CallableFailed);
    EXPECT_EQ(calls, 3); // never called again after it threw
    EXPECT_EQ(record.status(), velmo::Status::cancelled);
    EXPECT_EQ(record.get()->future, &marker);
    EXPECT_EQ(w.written.size(), 4u);
}

// A throw gives no answer to the question the peer asked, yet the peer is waiting for one. The
// transfer must send kNak, as if the callable had said no, before the exception goes on to the
// caller.
TEST(CppSend, ThrowingAtConfirmationDeclines) {
    ScriptedLine w;
    velmo::Record record = velmo::Record::text("AB", kPayload);
    EXPECT_THROW((void)w.run({await(50), send({kConfirm}), await(1), send({kAck})},
                             [&](velmo::Line& l) {
                                 return l.send(record, [](velmo::RecordView r) {
                                     if (r.status() == velmo::Status::confirm)
                                         throw CallableFailed();
                                     // False lets the header bytes through, so that the transfer
                                     // gets as far as the confirmation.
                                     return false;
                                 });
                             }),
                 CallableFailed);
    EXPECT_EQ(w.written.at(50), kNak);
    EXPECT_EQ(record.status(), velmo::Status::cancelled);
}

// A record with a block of its own, as a record file holds it: a short 'P'
// block announcing 3 payload bytes, which the library never generates.
velmo::Record short_program_record() {
    velmo::Record record;
    const Bytes block = velmo::test::block({'P', 'A', 0x00, 0x00, 0x05}, kShortBlock);
    std::copy(block.begin(), block.end(), record.get()->rawheader);
    // hlength tells how many bytes of rawheader belong to the block. Without it the record counts
    // as having no block of its own, and send_block() refuses it.
    record.get()->hlength = kShortBlock;
    record.set_format(VELMO_FMT_TXT);
    record.set_datatype(VELMO_DT_P);
    record.set_payload(kPayload);
    return record;
}

TEST(CppSendBlock, SendsTheRecordsOwnBlockPayloadAndCheckByte) {
    ScriptedLine w;
    velmo::Record record = short_program_record();
    // The address is kept, not just the bytes, to show afterwards that the record still holds the
    // same buffer and not a copy.
    const uint8_t* const payload = record.payload().data();
    const Bytes block(record.rawheader().begin(), record.rawheader().end());
    std::vector<int32_t> hlengths;
    const auto sent =
        w.run({await(1 + block.size()), send({kAck}), await(5), send({kAck})}, [&](velmo::Line& l) {
            return l.send_block(record, [&](velmo::RecordView r) {
                if (r.status() == velmo::Status::sending_header) {
                    // Collected on header calls alone. There is one call for each block byte and
                    // one after the block, which gives the block.size() + 1 entries expected
                    // below.
                    hlengths.push_back(r.hlength());
                }
            });
        });
    ASSERT_TRUE(sent) << velmo::message(sent.error());
    EXPECT_EQ(w.written, concat({framed(block), framed(kPayload), {0xFA}}));
    EXPECT_EQ(hlengths, std::vector<int32_t>(block.size() + 1, kShortBlock))
        << "the callable sees the record's own block from its first call on";
    // The record is its own again: block, kind and payload, with the check byte sent.
    EXPECT_EQ(Bytes(record.rawheader().begin(), record.rawheader().end()), block);
    EXPECT_EQ(record.format(), VELMO_FMT_TXT);
    EXPECT_EQ(record.datatype(), VELMO_DT_P);
    EXPECT_EQ(record.payload().data(), payload);
    // The check byte goes out after the payload but does not count towards the record's length,
    // which stays 3.
    EXPECT_EQ(record.length(), kPayload.size());
    EXPECT_EQ(record.crc(), 0xFA);
    EXPECT_EQ(record.status(), velmo::Status::done);
}

// Even when the callable throws in the middle of the block, the record must get its own payload,
// format and block length back before the exception leaves send_block(); otherwise the caller
// would be left with a changed record.
TEST(CppSendBlock, ThrowingCallableLeavesTheRecordItsOwnPayload) {
    ScriptedLine w;
    velmo::Record record = short_program_record();
    const uint8_t* const payload = record.payload().data();
    EXPECT_THROW((void)w.run({await(4)},
                             [&](velmo::Line& l) {
                                 return l.send_block(record, [](velmo::RecordView r) {
                                     if (r.transmitted() == 2) throw CallableFailed();
                                 });
                             }),
                 CallableFailed);
    EXPECT_EQ(record.payload().data(), payload);
    EXPECT_EQ(record.format(), VELMO_FMT_TXT);
    EXPECT_EQ(record.hlength(), kShortBlock);
    EXPECT_EQ(record.status(), velmo::Status::cancelled);
    EXPECT_EQ(w.written.size(), 4u);
}

// A block may fill the whole 50-byte buffer; one byte past it is refused.
TEST(CppSendBlock, ABlockOfTheWholeBufferGoesOutWhole) {
    ScriptedLine w;
    velmo::Record record = short_program_record();
    // The block now takes in the rest of the buffer behind the short block. The peer therefore
    // awaits 51 bytes: the start mark and all 50.
    record.get()->hlength = 50;
    const Bytes block(record.get()->rawheader, record.get()->rawheader + 50);
    const auto sent =
        w.run({await(1 + 50), send({kAck}), await(5), send({kAck})},
              [&](velmo::Line& l) { return l.send_block(record, [](velmo::RecordView) {}); });
    ASSERT_TRUE(sent) << velmo::message(sent.error());
    EXPECT_EQ(w.written, concat({framed(block), framed(kPayload), {0xFA}}));

    // Only the length field is changed, to one more than rawheader holds. The refusal must come
    // from checking hlength, before a byte past the buffer is read.
    record.get()->hlength = 51;
    const auto refused =
        w.run({}, [&](velmo::Line& l) { return l.send_block(record, [](velmo::RecordView) {}); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), velmo::Status::unsupported);
}

// A record made by text() has no stored block; send() generates one for it, but send_block() does
// not fall back to that. It must refuse before it writes, so the peer never sees half a transfer.
TEST(CppSendBlock, ARecordWithoutABlockIsUnsupportedAndNothingIsWritten) {
    ScriptedLine w;
    velmo::Record record = velmo::Record::text("AB", kPayload);
    const auto sent =
        w.run({}, [&](velmo::Line& l) { return l.send_block(record, [](velmo::RecordView) {}); });
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), velmo::Status::unsupported);
    EXPECT_TRUE(w.written.empty());
}

TEST(CppReceive, NewRecordOwnsNameAndPayload) {
    ScriptedLine w;
    const Bytes payload = {0x10, 0x20, 0x30, 0x40};
    // The peer's side of a whole transfer: the framed header block, a wait for the answer, the
    // framed payload, one byte in the place of the check byte, and a wait for the second answer.
    const auto received = w.run({send(framed(text_block(payload.size(), "NOTES"))), await(1),
                                 send(framed(payload)), send({0x00}), await(1)},
                                [](velmo::Line& l) { return l.receive(); });
    ASSERT_TRUE(received) << velmo::message(received.error());
    EXPECT_EQ(received->name(), "NOTES");
    EXPECT_EQ(Bytes(received->payload().begin(), received->payload().end()), payload);
    EXPECT_EQ(received->format(), VELMO_FMT_TXT);
    // The block is kept in the record as it arrived, without its start mark.
    EXPECT_EQ(received->rawheader().size(), 49u);
    // One kAck answers the header block and one answers the payload.
    EXPECT_EQ(w.written, (Bytes{kAck, kAck}));
}

TEST(CppReceive, ReusedRecordReleasesWhatItHeld) {
    // A record that held a name, a payload and a chain receives again; the
    // leak checkers of the sanitizer and valgrind runs see the release.
    ScriptedLine w;
    velmo::Record into = velmo::Record::text("OLDNAME", Bytes(100, 0x55));
    // release() hands the tail over to the C link, so into now owns it. Without it the temporary
    // would free the tail and leave next dangling.
    into.get()->next = velmo::Record::text("TAIL", kPayload).release();
    // A format other than the one that arrives, so that the check for VELMO_FMT_TXT below shows
    // the field was really rewritten.
    into.get()->format = VELMO_FMT_MEM;
    const auto received = w.run({send(framed(text_block(kPayload.size(), "NEW"))), await(1),
                                 send(framed(kPayload)), send({0x00}), await(1)},
                                [&](velmo::Line& l) { return l.receive(into); });
    ASSERT_TRUE(received);
    EXPECT_EQ(into.name(), "NEW");
    EXPECT_EQ(into.length(), kPayload.size());
    EXPECT_EQ(into.format(), VELMO_FMT_TXT);
    EXPECT_FALSE(into.next());
}

TEST(CppReceive, CancelledPayloadStaysInTheRecord) {
    ScriptedLine w;
    velmo::Record into;
    const auto received =
        w.run({send(framed(text_block(kPayload.size(), "PART"))), await(1), send(framed(kPayload))},
              [&](velmo::Line& l) {
                  return l.receive(into, [](velmo::RecordView r) {
                      // The index runs through the header block too, so the status must be tested
                      // first; otherwise the transfer would stop at header byte 1 and no payload
                      // would exist.
                      return r.status() == velmo::Status::receiving_data && r.transmitted() == 1;
                  });
              });
    ASSERT_FALSE(received);
    EXPECT_EQ(received.error(), velmo::Status::cancelled);
    // The payload has its full announced size, 3, though the stop came at index 1. Only a byte
    // known to have arrived is compared; what lies after it is not checked.
    ASSERT_EQ(into.payload().size(), kPayload.size());
    EXPECT_EQ(into.payload()[1], kPayload[1]);
}

TEST(CppReceive, ValueRecordReadsBackAfterInteractiveHandshake) {
    ScriptedLine w;
    // A locally built value record supplies the payload bytes the peer will send, so the test
    // needs no copy of the value encoding.
    velmo::Record sent = velmo::Record::single_value("X", 42.0);
    const Bytes payload(sent.payload().begin(), sent.payload().end());
    // This must run before the receive and on the same line: the mode agreed here stays with the
    // line, and the received record is marked interactive from it.
    ASSERT_TRUE(
        w.run({send({kNak}), await(1)}, [](velmo::Line& l) { return l.handshake_receive(); }));
    const auto received =
        w.run({send(framed(kValueBlock)), await(1), send(framed(payload)), send({0x00}), await(1)},
              [](velmo::Line& l) { return l.receive(); });
    ASSERT_TRUE(received) << velmo::message(received.error());
    EXPECT_TRUE(received->interactive());
    EXPECT_EQ(received->value(), 42.0);
}

TEST(CppRecord, ValueReadsBackFromZeroToTheLargest) {
    for (const double v : {0.0, 1.0, 9.0, 10.0, 2559.0}) {
        // Exact comparison of doubles is fine because whole numbers of this size have exact
        // representations. 9 and 10 lie on either side of the step from one digit to two.
        EXPECT_EQ(velmo::Record::single_value("V", v).value(), v);
    }
}

TEST(CppRecord, SetValueRefusesARecordOfAnotherKind) {
    velmo::Record text = velmo::Record::text("AB", kPayload);
    const auto refused = text.set_value(7.0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), velmo::Status::unsupported);
    // A refused set_value() must leave the payload as it was, so the error can be handled without
    // losing data.
    EXPECT_EQ(Bytes(text.payload().begin(), text.payload().end()), kPayload);
    EXPECT_EQ(text.value(), std::nullopt);

    velmo::Record value = velmo::Record::single_value("V", 2559.0);
    EXPECT_EQ(value.length(), 14u);
    EXPECT_EQ(value.value(), 2559.0);
    // A value record may be rewritten in place; 12 after 2559 checks that nothing of the longer
    // number remains.
    EXPECT_TRUE(value.set_value(12.0));
    EXPECT_EQ(value.value(), 12.0);
}

TEST(CppChain, OwnsAppendedRecordsInOrder) {
    velmo::Chain chain;
    EXPECT_TRUE(chain.empty());
    for (const char* name : {"ONE", "TWO"}) chain.append(velmo::Record::text(name, kPayload));
    velmo::Record pair = velmo::Record::text("THREE", {});
    // The record brings a link of its own. Appending it has to take both and move the chain's end
    // to FOUR, or FIVE would be attached to THREE and FOUR would be lost.
    pair.get()->next = velmo::Record::text("FOUR", kPayload).release();
    chain.append(std::move(pair));
    // An empty record adds no link, so the chain still counts five.
    chain.append(velmo::Record::adopt(nullptr));
    chain.append(velmo::Record::text("FIVE", kPayload));

    std::vector<std::string> names;
    for (velmo::RecordView r : chain) names.emplace_back(r.name());
    EXPECT_EQ(names, (std::vector<std::string>{"ONE", "TWO", "THREE", "FOUR", "FIVE"}));
    // The same order link by link, and no link after the last.
    std::vector<std::string> linked;
    // Walks the links themselves instead of the chain's iterator; next() gives an empty optional
    // after the last record, which ends the loop.
    for (std::optional<velmo::RecordView> r = *chain.begin(); r; r = r->next()) {
        linked.emplace_back(r->name());
    }
    EXPECT_EQ(linked, names);
    EXPECT_EQ(chain.size(), 5u);
    // append() took the record over, so pair must hold nothing, or it would free a record the
    // chain owns.
    EXPECT_FALSE(pair.get());

    velmo::Chain moved = std::move(chain);
    EXPECT_TRUE(chain.empty());
    EXPECT_EQ(moved.size(), 5u);
    // After release() no Chain frees the records, so the whole list goes back through the C
    // function.
    velmo_list_free_all(moved.release());
}

TEST(CppNames, EveryCodeHasItsConstantsName) {
    struct Named {
        int32_t code;
        std::string_view name;
    };
    const Named named[] = {
        {VELMO_ST_HEADER_SENT, "VELMO_ST_HEADER_SENT"},
        {VELMO_ST_IO_ERROR, "VELMO_ST_IO_ERROR"},
        {VELMO_ST_CONFIRM, "VELMO_ST_CONFIRM"},
        {VELMO_ST_DONE, "VELMO_ST_DONE"},
    };
    for (const Named& n : named) EXPECT_EQ(velmo::status_name(n.code), n.name);

    std::set<std::string_view> names;
    // Relies on the status codes being consecutive from VELMO_ST_HEADER_SENT to VELMO_ST_DONE. A
    // new code past the last one needs this bound, the count of 16 and the "unknown" check for 17
    // changed together.
    for (int32_t code = VELMO_ST_HEADER_SENT; code <= VELMO_ST_DONE; ++code) {
        EXPECT_TRUE(velmo::status_name(code).starts_with("VELMO_ST_")) << code;
        EXPECT_FALSE(velmo::status_message(code).empty()) << velmo::status_name(code);
        names.insert(velmo::status_name(code));
    }
    // A set drops duplicates, so 16 also proves that no two codes share a name.
    EXPECT_EQ(names.size(), 16u);
    // Status 0 has a name of its own, "none", whereas format 0 below is simply "unknown".
    EXPECT_EQ(velmo::status_name(0), "none");
    EXPECT_EQ(velmo::status_name(17), "unknown");
    EXPECT_EQ(velmo::status_name(-1), "unknown");

    EXPECT_EQ(velmo::format_constant_name(VELMO_FMT_MEM), "VELMO_FMT_MEM");
    EXPECT_EQ(velmo::format_constant_name(VELMO_FMT_END), "VELMO_FMT_END");
    EXPECT_EQ(velmo::format_constant_name(VELMO_FMT_EN), "VELMO_FMT_EN");
    EXPECT_EQ(velmo::format_constant_name(0), "unknown");
    EXPECT_EQ(velmo::format_constant_name(VELMO_FMT_EN + 1), "unknown");
}

// The check byte the C++ layer puts in place is the one velmo_send() computes.
TEST(CppCheckByte, IsTheOneTheSendComputes) {
    const Bytes payloads[] = {{}, {0x01, 0x02, 0x03}, {0x80, 0x80}, Bytes(300, 0xA5)};
    // The check byte brings the payload's sum to 0 modulo 256. 0x80 + 0x80 is already 0x100, so it
    // is 0x00. 300 times 0xA5 is 49500, which leaves 92, and 256 - 92 = 164 = 0xA4.
    const uint8_t expected[] = {0x00, 0xFA, 0x00, 0xA4};
    for (std::size_t i = 0; i < std::size(payloads); ++i) {
        // A copy that can be changed, because the C struct takes a non-const data pointer.
        Bytes payload = payloads[i];
        velmodata d{};
        d.format = VELMO_FMT_TXT;
        d.length = static_cast<uint32_t>(payload.size());
        d.data = payload.empty() ? nullptr : payload.data();
        velmo_send(-1, &d, velmo_empty_status_callback); // no line: only the check byte counts
        EXPECT_EQ(velmo::payload_check_byte(payload), expected[i]) << i;
        // The first comparison ties the helper to fixed numbers, this one to the C code, so the
        // two cannot drift apart unnoticed. It also needs velmo_send() to fill in crc even though
        // the line is -1.
        EXPECT_EQ(velmo::payload_check_byte(payload), d.crc) << i;
    }
}

// A Result built from a Status holds an error, one built from a value holds that value, and a
// default Result<void> counts as success. Asking for the side that is not held throws instead of
// returning something made up.
TEST(CppResult, WrongSideThrows) {
    velmo::Result<int> failed = velmo::Status::refused;
    EXPECT_THROW((void)failed.value(), velmo::BadResultAccess);
    velmo::Result<int> held = 3;
    EXPECT_THROW((void)held.error(), velmo::BadResultAccess);
    velmo::Result<void> fine;
    EXPECT_THROW((void)fine.error(), velmo::BadResultAccess);
    EXPECT_NO_THROW(fine.value());
}

} // namespace
