// SPDX-License-Identifier: MIT
// The telnet layer of rfc2217:// lines as bytes: 0xFF doubled and undoubled,
// commands cut anywhere between two reads, the answers to what a server
// offers, and the serial-port settings as they go out and come back.
#include <gtest/gtest.h>

#include "network/com_port.hpp"
#include "network/telnet.hpp"

namespace {

using namespace velmo::network;
using namespace velmo::network::telnet;

// The two outputs of a Decoder, kept together so that one comparison covers both. Data and
// commands are separate lists, so equality checks the order within each list but not where a
// command stood between the data bytes.
struct Decoded {
    Bytes data;
    std::vector<Command> commands;
    bool operator==(const Decoded&) const = default;
};

// Feeds one stream to a single Decoder in two reads, so whatever the first read leaves unfinished
// has to be carried into the second. Both feeds append to the same lists. The cut must not exceed
// the stream's size, as first and subspan require; a cut of 0 or of the full size makes one of the
// reads empty.
Decoded decode_in_pieces(const Bytes& stream, std::size_t cut) {
    Decoder decoder;
    Decoded out;
    const std::span<const uint8_t> all(stream);
    decoder.feed(all.first(cut), out.data, out.commands);
    decoder.feed(all.subspan(cut), out.data, out.commands);
    return out;
}

TEST(Telnet, DoublesEveryFFOfTheData) {
    Bytes out;
    // Three of the five bytes are FF, so eight go out. The adjacent pair at the end becomes four,
    // which shows that an FF next to another is not taken for one already doubled.
    append_escaped(out, Bytes{0x01, 0xFF, 0x02, 0xFF, 0xFF});
    EXPECT_EQ(out, (Bytes{0x01, 0xFF, 0xFF, 0x02, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(Telnet, SplitsDataFromCommandsWhereverAReadEnds) {
    // Data with a doubled FF, a negotiation, a NOP, a subnegotiation whose
    // body holds a doubled FF, and data again.
    const Bytes stream = {0x16, kIac,     kIac, 0x3A, kIac, kWill, kBinary, kIac, 241,     kIac,
                          kSb,  kComPort, 101,  0x00, kIac, kIac,  kIac,    kSe,  0xFF - 1};
    // The NOP leaves no trace in either list, and each doubled FF counts once, in the data and in
    // the subnegotiation's body. The last byte, 0xFE, is also the code of DONT, but without an IAC
    // before it it is plain data.
    const Decoded expected{
        {0x16, 0xFF, 0x3A, 0xFE},
        {Negotiation{kWill, kBinary}, Subnegotiation{kComPort, {101, 0x00, 0xFF}}}};
    // The bound is inclusive, so the 19 bytes give 20 cuts. A cut of 2 ends the first read on the
    // first FF of the doubled pair, when it could still begin a command; a cut of 17 parts the
    // closing IAC from its SE.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        EXPECT_EQ(decode_in_pieces(stream, cut), expected) << "cut after byte " << cut;
    }
}

TEST(Telnet, KeepsAnIacOfNoMeaningInsideASubnegotiationAsItCame) {
    // An IAC followed by 0x42 is neither a doubled FF nor the end of the body, so both bytes stay
    // in it. The 0x16 after the real IAC SE shows that the decoder went back to data, and a cut of
    // 5 falls between the odd pair.
    const Bytes stream = {kIac, kSb, kComPort, 107, kIac, 0x42, 0x01, kIac, kSe, 0x16};
    const Decoded expected{{0x16}, {Subnegotiation{kComPort, {107, kIac, 0x42, 0x01}}}};
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        EXPECT_EQ(decode_in_pieces(stream, cut), expected) << "cut after byte " << cut;
    }
}

TEST(Telnet, AnswersWhatSer2netOffersAndTakesTheSerialPortOption) {
    // Telnet settles each direction of an option by itself. offer speaks for this end with WILL
    // and ask speaks for the server's end with DO, which is why binary needs both calls while the
    // serial-port option is only offered.
    Options options;
    Bytes out;
    options.offer(kComPort, out);
    options.offer(kBinary, out);
    options.ask(kBinary, out);
    EXPECT_EQ(out, (Bytes{kIac, kWill, kComPort, kIac, kWill, kBinary, kIac, kDo, kBinary}));

    // What ser2net sends as soon as the connection is made.
    const Negotiation opening[] = {{kWill, kSuppressGoAhead},
                                   {kDo, kSuppressGoAhead},
                                   {kWill, kEcho},
                                   {kDont, kEcho},
                                   {kDo, kBinary},
                                   {kWill, kBinary},
                                   {kDo, kComPort}};
    // Kept apart from the opening requests in out, so that only what answer itself writes is
    // compared.
    Bytes replies;
    for (const Negotiation& n : opening) options.answer(n, replies);
    // Seven negotiations give three answers. The last three consent to what was offered or asked
    // above, and answering a consent could go on for ever. DONT echo gets none either, because
    // this end's echo was never on.
    EXPECT_EQ(replies, (Bytes{kIac, kDo, kSuppressGoAhead, kIac, kWill, kSuppressGoAhead, kIac,
                              kDont, kEcho}))
        << "agreed to go-ahead suppression, refused echo, and no answer to consents";
    // A DO switches this end's side on and a WILL the server's, so the two consents to binary land
    // in different places. Echo is only required not to be on.
    EXPECT_EQ(options.ours(kComPort), Options::State::On);
    EXPECT_EQ(options.ours(kBinary), Options::State::On);
    EXPECT_EQ(options.theirs(kBinary), Options::State::On);
    EXPECT_NE(options.theirs(kEcho), Options::State::On);

    // answer appends, so the earlier replies have to go before silence can be checked.
    replies.clear();
    options.answer({kDo, kComPort}, replies);
    options.answer({kWill, kBinary}, replies);
    EXPECT_TRUE(replies.empty()) << "a repeated request for what is on gets no answer";
    options.answer({kWont, kBinary}, replies);
    EXPECT_EQ(replies, (Bytes{kIac, kDont, kBinary})) << "an option turned off is acknowledged";
}

// Offering or asking again what is asked already or on sends nothing: two
// ends that each repeat themselves would never stop.
TEST(Telnet, OffersAndAsksEachOptionOnce) {
    Options options;
    Bytes out;
    options.offer(kComPort, out);
    options.ask(kBinary, out);
    options.offer(kComPort, out);
    options.ask(kBinary, out);
    // Four calls, two commands: the second offer and the second ask find the option already asked
    // for and write nothing, though no answer has come yet.
    EXPECT_EQ(out, (Bytes{kIac, kWill, kComPort, kIac, kDo, kBinary})) << "while asked";
    Bytes replies;
    // These are consents to the requests above. They move both options from asked to on without a
    // reply, which sets up the second half of the test.
    options.answer({kDo, kComPort}, replies);
    options.answer({kWill, kBinary}, replies);
    EXPECT_TRUE(replies.empty());
    // Emptied so that the last check sees only what the calls after the consents write.
    out.clear();
    options.offer(kComPort, out);
    options.ask(kBinary, out);
    EXPECT_TRUE(out.empty()) << "once on";
}

TEST(Telnet, KnowsWhenTheServerRefusesTheSerialPortOption) {
    Options options;
    Bytes out;
    options.offer(kComPort, out);
    Bytes replies;
    options.answer({kDont, kComPort}, replies);
    // Refused is a state of its own, distinct from Off, so a caller can tell a server that said no
    // from an option that was not asked for. The DONT answers this end's WILL and so needs no
    // reply.
    EXPECT_EQ(options.ours(kComPort), Options::State::Refused);
    EXPECT_TRUE(replies.empty());
}

// What the server asks of an option, in what state this end holds it, and
// the one answer due: a refusal for what this end does not take, an
// acknowledgement for what is turned off, and none for what is off already.
TEST(Telnet, RefusesWhatItDoesNotTakeAndAcknowledgesWhatIsTurnedOff) {
    // The telnet option number of the terminal type, which stands here for an option this end does
    // not take.
    constexpr uint8_t kTerminalType = 24;
    const struct {
        const char* what;
        // Negotiations answered first, to bring the options into the state the case needs. Their
        // replies are not compared.
        std::vector<Negotiation> before;
        Negotiation asked;
        Bytes reply;
        // Both sides are checked in each case, so that a refusal on one side is seen to leave the
        // other Off. The serial-port option is refused here only as the server's WILL; this end's
        // own side of it is untouched.
        Options::State ours, theirs; // of asked.option, afterwards
    } cases[] = {
        {"asked to send the terminal type",
         {},
         {kDo, kTerminalType},
         {kIac, kWont, kTerminalType},
         Options::State::Refused,
         Options::State::Off},
        {"offered the serial-port option's server side",
         {},
         {kWill, kComPort},
         {kIac, kDont, kComPort},
         Options::State::Off,
         Options::State::Refused},
        {"told to stop binary this end agreed to",
         {{kDo, kBinary}},
         {kDont, kBinary},
         {kIac, kWont, kBinary},
         Options::State::Off,
         Options::State::Off},
        {"told to stop binary this end never sent",
         {},
         {kDont, kBinary},
         {},
         Options::State::Off,
         Options::State::Off},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh Options for each case, since a state left by the one before would change which
        // answer is due.
        Options options;
        Bytes replies;
        for (const Negotiation& n : c.before) options.answer(n, replies);
        // Drops what the preparation wrote, such as the WILL binary that the agreement in the
        // third case sends.
        replies.clear();
        options.answer(c.asked, replies);
        EXPECT_EQ(replies, c.reply);
        EXPECT_EQ(options.ours(c.asked.option), c.ours);
        EXPECT_EQ(options.theirs(c.asked.option), c.theirs);
    }
}

TEST(Telnet, ReadsEachOfTheFourNegotiationVerbs) {
    // Each verb has its own option number, so two verbs mixed up, or a number paired with the
    // wrong verb, would show in the comparison.
    const Bytes stream = {kIac, kWill, 1, kIac, kWont, 2, kIac, kDo, 3, kIac, kDont, 4};
    const Decoded expected{
        {},
        {Negotiation{kWill, 1}, Negotiation{kWont, 2}, Negotiation{kDo, 3}, Negotiation{kDont, 4}}};
    // With the cut at the end, the first read holds the whole stream and the second is empty.
    EXPECT_EQ(decode_in_pieces(stream, stream.size()), expected);
}

TEST(ComPort, AsksFor9600_8N2WithoutFlowControl) {
    Bytes out;
    // The requests go out in the order of the table, which this test fixes: code 5 comes before
    // code 4. The speed takes four bytes, highest first, so 9600 is 00 00 25 80; the other values
    // take one byte each.
    for (const com_port::Setting& s : com_port::kLineSettings) com_port::append_request(out, s);
    const Bytes expected = {
        kIac, kSb, kComPort, 1, 0x00, 0x00, 0x25, 0x80, kIac, kSe, // 9600 baud
        kIac, kSb, kComPort, 2, 8,    kIac, kSe,                   // 8 data bits
        kIac, kSb, kComPort, 3, 1,    kIac, kSe,                   // no parity
        kIac, kSb, kComPort, 5, 1,    kIac, kSe,                   // no flow control
        kIac, kSb, kComPort, 4, 2,    kIac, kSe,                   // 2 stop bits, last
    };
    EXPECT_EQ(out, expected);
}

TEST(ComPort, AnFFInAValueIsDoubledOnTheWayOutAndReadBackWhole) {
    // No real line speed: 0xFF00 was picked because its four bytes, 00 00 FF 00, contain an FF.
    // Doubled, the value takes five bytes between the command code and the closing IAC SE.
    const com_port::Setting odd_speed{com_port::kSetBaudRate, 0xFF00, 4, "baud rate"};
    Bytes out;
    com_port::append_request(out, odd_speed);
    EXPECT_EQ(out, (Bytes{kIac, kSb, kComPort, 1, 0x00, 0x00, 0xFF, 0xFF, 0x00, kIac, kSe}));

    // Index 3 is the command code, after IAC, SB and the option. Only the code changes, so the
    // value goes back with its FF still doubled and the decoder has to undo that.
    out[3] = com_port::kSetBaudRate + com_port::kServerOffset; // as the server echoes it
    Decoded in;
    Decoder decoder;
    decoder.feed(out, in.data, in.commands);
    // An ASSERT, because the next line takes the first command and must not run on an empty list.
    ASSERT_EQ(in.commands.size(), 1u);
    const auto answer = com_port::answer_of(std::get<Subnegotiation>(in.commands[0]));
    ASSERT_TRUE(answer.has_value());
    // answer_of takes the server's offset off again, so the result can be compared directly with
    // the code of the request.
    EXPECT_EQ(answer->command, com_port::kSetBaudRate);
    EXPECT_EQ(answer->value, 0xFF00u);
}

TEST(ComPort, ReadsTheServersAnswersAndNotices) {
    using com_port::answer_of;
    using com_port::flow_suspended;
    // An answer has the request's code plus 100: 104 answers request 4, the stop size. The
    // refusals below vary one thing at a time: the length of the value, the code, or the option
    // the bytes came under.
    EXPECT_EQ(answer_of({kComPort, {104, 2}})->value, 2u);
    EXPECT_EQ(answer_of({kComPort, {104, 2}})->command, com_port::kSetStopSize);
    EXPECT_FALSE(answer_of({kComPort, {101, 0x25, 0x80}})) << "a baud rate has four bytes";
    EXPECT_FALSE(answer_of({kComPort, {107, 0x00}})) << "a modem-state notice is no answer";
    EXPECT_FALSE(answer_of({kBinary, {104, 2}}));
    EXPECT_FALSE(answer_of({kComPort, {}})) << "an empty subnegotiation";
    EXPECT_FALSE(answer_of({kComPort, {4, 2}})) << "a request echoed back is no answer";
    EXPECT_FALSE(answer_of({kComPort, {106, 0}})) << "an answer to no setting asked for";
    // Code 108 tells this end to hold its data and 109 to go on. They count only as serial-port
    // notices: the same 108 under the binary option says nothing about flow.
    EXPECT_EQ(flow_suspended({kComPort, {108}}), true);
    EXPECT_EQ(flow_suspended({kComPort, {109}}), false);
    EXPECT_FALSE(flow_suspended({kComPort, {107, 0x00}}));
    EXPECT_FALSE(flow_suspended({kComPort, {110}})) << "a one-byte notice of another kind";
    EXPECT_FALSE(flow_suspended({kBinary, {108}}));
}

TEST(ComPort, NamesAValueTheServerSetInstead) {
    // The indices follow the order of the table: 0 is the speed, 2 the parity and 4 the stop size,
    // so reordering it breaks these lines. A parity is told by its word, 3 being even, and a speed
    // by its number.
    EXPECT_EQ(com_port::mismatch(com_port::kLineSettings[2], 3), "its parity is even, not none");
    EXPECT_EQ(com_port::mismatch(com_port::kLineSettings[4], 1), "its stop size is 1, not 2");
    EXPECT_EQ(com_port::mismatch(com_port::kLineSettings[0], 4800),
              "its baud rate is 4800, not 9600");
}

} // namespace
