// SPDX-License-Identifier: MIT
// Sending a record as it is and receiving one with a verdict, on a line the
// caller opened: the opening bytes and modes, the device's question, every
// read accounted for, and each failure told by its class.
#include <cerrno>
#include <chrono>
#include <new>
#include <optional>
#include <string>

#include "hardware/failure.hpp"
#include "internal.hpp"
#include "messages.hpp"
#include "velmo.hpp"
#include "wire.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using velmo::RecordView;
using velmo::Status;
using velmo::tool::Direction;
using namespace velmo::core;

// A caller's record seen as a velmo::Record for the length of one call: the
// record stays the caller's.
class Borrowed {
  public:
    explicit Borrowed(velmodata* record) : record_(velmo::Record::adopt(record)) {}
    ~Borrowed() { record_.release(); }
    Borrowed(const Borrowed&) = delete;
    Borrowed& operator=(const Borrowed&) = delete;
    velmo::Record& get() { return record_; }

  private:
    velmo::Record record_;
};

bool everything_went_out(RecordView r) {
    if (r.length() == 0) return r.status() == Status::header_sent;
    return r.status() == Status::sending_data &&
           static_cast<uint32_t>(r.transmitted()) >= r.length();
}

// The line's timer ends a read after its time-out without a byte, give or
// take a tick of the clock it counts in.
constexpr auto kTimerTick = std::chrono::milliseconds(20);
constexpr auto kTenth = std::chrono::milliseconds(100);

// What the receiver checks of a payload beyond the library, which makes the
// exchanges inside a payload without looking at what it reads, and answers
// ACK to any check byte, or none: the exchanges' reads are accounted for by
// their time (one that waited out the time-out got no byte), and the check
// byte is read and answered here, ACK when the payload is whole and '+'
// when it is not, so that the sender learns of a refusal.
struct PayloadWatch {
    int32_t fd;
    uint32_t timeout;             // tenths of a second
    bool took_the_end = false;    // the check byte was read here
    bool check_byte_came = false; // and it came
    bool exchange_missed = false; // a read of an exchange inside the payload got no byte
    Clock::time_point last_byte{};

    // A payload byte came (and, at an exchange point, the exchange was made).
    void byte_came(RecordView r) {
        const Clock::time_point now = Clock::now();
        const auto index = r.transmitted();
        if (index > 0 && velmo::wire::has_exchange_after(r.format(), r.datatype(),
                                                         r.get()->rawheader[1], index)) {
            exchange_missed = exchange_missed || now - last_byte + kTimerTick >= kTenth * timeout;
        }
        last_byte = now;
    }

    static bool at_the_last_byte(RecordView r) {
        return r.length() > 0 && static_cast<uint32_t>(r.transmitted()) + 1 == r.length();
    }

    // Reads the check byte and answers it; the library is then stopped (1).
    int32_t take_the_end(RecordView r) {
        uint8_t check = 0;
        took_the_end = true;
        check_byte_came = velmo::exchanges::detail::read_one(fd, check);
        r.get()->crc = check;
        const bool whole =
            check_byte_came && !exchange_missed && check == velmo::payload_check_byte(r.payload());
        velmo::exchanges::detail::write_one(fd, whole ? velmo::wire::kAck : velmo::wire::kError);
        return 1;
    }

    // The record as the library would have left it, had it read the end.
    void complete(velmodata* d) const {
        d->transmitted = static_cast<int32_t>(d->length);
        d->status = VELMO_ST_DONE;
    }
};

// Follows one transfer for the caller's callback: when the line last moved,
// whether the caller declined the device's question, and, receiving, the
// payload's watch.
struct Following {
    velmo_status_callback callback;
    void* future;                  // the caller's, while its callback runs
    PayloadWatch* watch = nullptr; // receiving only
    bool declined = false;
    // Sending: every byte of the record went to the line (its payload's
    // last, or its block when it has none); the device may keep it now.
    bool all_out = false;
    Clock::time_point last_seen = Clock::now();

    int32_t operator()(RecordView record) {
        const bool in_payload = watch != nullptr && record.status() == Status::receiving_data;
        if (in_payload) watch->byte_came(record);
        if (watch == nullptr) all_out = all_out || everything_went_out(record);
        const int32_t answer = ask_caller(record.get());
        if (record.status() == Status::confirm) declined = answer == 0;
        // From here on the time is the line's again.
        last_seen = Clock::now();
        if (in_payload) watch->last_byte = last_seen;
        if (answer == 0 && in_payload && PayloadWatch::at_the_last_byte(record)) {
            return watch->take_the_end(record);
        }
        return answer;
    }

    int32_t ask_caller(velmodata* record) const {
        if (callback == nullptr) return 0; // goes on; declines the question
        void* const ours = record->future;
        record->future = future;
        const int32_t answer = callback(record);
        record->future = ours;
        return answer;
    }
};

} // namespace

// What a sending or receiving end keeps: the line (the caller's descriptor,
// never closed here), its time-out and the name of the device.
struct velmocore_end {
    velmocore_end(int32_t fd, uint32_t line_timeout, const char* name)
        : line(fd), timeout(line_timeout), device(name == nullptr ? "" : name) {}
    ~velmocore_end() { line.release(); }
    velmocore_end(const velmocore_end&) = delete;
    velmocore_end& operator=(const velmocore_end&) = delete;

    velmo::Line line;
    uint32_t timeout;
    std::string device;

    // A byte that was due did not come, or could not go out: the device
    // went away, or it was silent for the time-out.
    int32_t missing_byte(velmocore_problem* problem, Direction side) const {
        if (!device.empty()) {
            if (auto gone = velmo::hardware::diagnose_lost_line(device, line.fd())) {
                return fail(problem, VELMOCORE_GONE, velmo::hardware::to_text(*gone),
                            VELMO_ST_IO_ERROR);
            }
        }
        velmocore_no_answer(problem, timeout,
                            side == Direction::Send ? VELMOCORE_SENDING : VELMOCORE_RECEIVING);
        return 1;
    }

    // Whether a read that delivered no byte ended before the time-out ran
    // out since the line last moved: then it did not time out, a byte came,
    // and it was not the one due.
    bool ended_early(const Following& f) const {
        return Clock::now() - f.last_seen + kTimerTick < kTenth * timeout;
    }
};

struct velmocore_sender : velmocore_end {
    using velmocore_end::velmocore_end;
};

struct velmocore_receiver : velmocore_end {
    using velmocore_end::velmocore_end;
    // The record kept last, when it had a payload; empty once another began.
    std::string kept_last;
};

namespace {

// The receiving side's opening bytes and the mode each opens. A device
// opens interactive mode with NAK; another host sending single values opens
// it with ACK, as a sending side does.
struct Opening {
    uint8_t byte;
    velmo::Mode mode;
};
constexpr Opening kOpenings[] = {
    {velmo::wire::kSyn, velmo::Mode::normal},
    {velmo::wire::kNak, velmo::Mode::interactive},
    {velmo::wire::kAck, velmo::Mode::interactive},
};

std::optional<velmo::Mode> mode_opened_by(uint8_t byte) {
    for (const Opening& opening : kOpenings) {
        if (opening.byte == byte) return opening.mode;
    }
    return std::nullopt;
}

// The device answered the header block with 0x00, which ends a record of
// no data, though this one has data.
bool payload_left_behind(const velmodata* r) {
    return r->length > 0 && static_cast<uint32_t>(r->transmitted) != r->length;
}

// `interrupted`: a signal ended the library's wait (EINTR), as Ctrl-C does.
int32_t sending_failed(const velmocore_sender& s, Status status, const Following& f,
                       bool interrupted, const std::string& record, velmocore_problem* problem) {
    if (status == Status::cancelled || (status == Status::io_error && interrupted)) {
        return fail(problem, VELMOCORE_INTERRUPTED, interrupted_sending(record, f.all_out),
                    VELMO_ST_CANCELLED);
    }
    if (status == Status::io_error) return s.missing_byte(problem, Direction::Send);
    return fail(problem, VELMOCORE_FAILED,
                velmo::tool::transfer_failure(status, Direction::Send, record),
                static_cast<int32_t>(status));
}

std::string receiving_what(const velmodata* in) {
    // Until a header block has begun, the record has no name to be told by.
    return in->hlength == 0 ? std::string("the next record") : shown(in->name);
}

int32_t receiving_failed(velmocore_receiver& r, Status status, const velmodata* in,
                         const Following& f, velmocore_problem* problem) {
    const std::string record = receiving_what(in);
    if (status == Status::cancelled) {
        velmocore_interrupted(problem, VELMOCORE_RECEIVING, in);
        return 1;
    }
    if (status != Status::io_error) {
        return fail(problem, VELMOCORE_FAILED,
                    velmo::tool::receive_failure(status, record, in->length),
                    static_cast<int32_t>(status));
    }
    if (!r.ended_early(f)) return r.missing_byte(problem, Direction::Receive);
    if (!r.device.empty()) {
        if (auto gone = velmo::hardware::diagnose_lost_line(r.device, r.line.fd())) {
            return fail(problem, VELMOCORE_GONE, velmo::hardware::to_text(*gone),
                        VELMO_ST_IO_ERROR);
        }
    }
    fail(problem, VELMOCORE_FAILED, velmo::tool::out_of_place(record), VELMO_ST_IO_ERROR);
    if (in->hlength == 0 && !r.kept_last.empty()) {
        warn(problem, velmo::tool::may_have_slipped(r.kept_last));
    }
    return 1;
}

void set_check(velmocore_verdict* verdict, int32_t check) {
    static constexpr const char* kWords[] = {"ok", "none", "damaged"};
    verdict->check = check;
    hand_out(kWords[check], verdict->check_word, sizeof verdict->check_word);
}

int32_t check_of(const velmodata* in, const PayloadWatch& watch) {
    if (in->length == 0) return VELMOCORE_CHECK_NONE;
    const velmo::RecordView view(const_cast<velmodata*>(in));
    const bool whole = watch.check_byte_came && !watch.exchange_missed &&
                       in->crc == velmo::payload_check_byte(view.payload());
    return whole ? VELMOCORE_CHECK_OK : VELMOCORE_CHECK_DAMAGED;
}

// The verdict on a record that came, and why it may not be kept.
void judge(const velmodata* in, const PayloadWatch& watch, velmocore_verdict& verdict,
           velmocore_problem* problem) {
    set_check(&verdict, in->format == VELMO_FMT_END ? VELMOCORE_CHECK_NONE : check_of(in, watch));
    const std::size_t block =
        std::min(static_cast<std::size_t>(std::max(in->hlength, 0)), sizeof in->rawheader);
    verdict.header_adds_up = velmo::wire::block_adds_up({in->rawheader, block}) ? 1 : 0;
    if (in->format == 0) {
        fail(problem, VELMOCORE_FAILED,
             "the device sent a record that cannot be kept: its header block matches no kind "
             "of record");
        return;
    }
    if (verdict.check == VELMOCORE_CHECK_DAMAGED && watch.exchange_missed) {
        fail(problem, VELMOCORE_FAILED,
             "a byte of an exchange inside the payload of " + shown(in->name) +
                 " did not come: it was damaged on the line; nothing was written, send it again");
        return;
    }
    if (verdict.check == VELMOCORE_CHECK_DAMAGED) {
        fail(problem, VELMOCORE_FAILED,
             "the check byte of " + shown(in->name) +
                 " does not match its data: it was damaged on the line; nothing was written, "
                 "send it again");
        return;
    }
    verdict.keep = 1;
    if (verdict.header_adds_up == 0) {
        hand_out("warning: the header block of " + shown(in->name) +
                     " does not add up to its check byte: it may have been damaged on the line "
                     "(or the device leaves that byte out); check it or receive it again",
                 verdict.warning, sizeof verdict.warning);
    }
}

} // namespace

extern "C" {

velmocore_sender* velmocore_sender_new(int32_t fd, uint32_t timeout, const char* device) {
    return new (std::nothrow) velmocore_sender(fd, timeout, device);
}

void velmocore_sender_free(velmocore_sender* sender) { delete sender; }

int32_t velmocore_send_opening(velmocore_sender* sender, int32_t interactive,
                               velmocore_problem* problem) {
    succeed(problem);
    return guarded(problem, [&] {
        const auto opened = sender->line.handshake_send(interactive != 0 ? velmo::Mode::interactive
                                                                         : velmo::Mode::normal);
        if (opened) return 0;
        if (opened.error() == Status::io_error)
            return sender->missing_byte(problem, Direction::Send);
        return fail(problem, VELMOCORE_FAILED,
                    velmo::tool::handshake_failure(opened.error(), Direction::Send),
                    static_cast<int32_t>(opened.error()));
    });
}

int32_t velmocore_send_record(velmocore_sender* sender, velmodata* record,
                              velmo_status_callback callback, int32_t* kept_own,
                              velmocore_problem* problem) {
    if (kept_own != nullptr) *kept_own = 0;
    if (velmocore_check_sendable(record, problem) != 0) return 1;
    return guarded(problem, [&] {
        Borrowed borrowed(record);
        velmo::Record& r = borrowed.get();
        Following f{callback, record->future};
        errno = 0;
        const velmo::Result<void> sent =
            record->hlength > 0 ? sender->line.send_block(r, f) : sender->line.send(r, f);
        const bool by_a_signal = errno == EINTR;
        const std::string name = shown(record->name);
        if (sent && payload_left_behind(record)) {
            return fail(problem, VELMOCORE_FAILED,
                        "sending " + name +
                            ": the device ended the record after its header block without "
                            "taking its data; send it again");
        }
        if (sent) return 0;
        if (sent.error() == Status::cancelled && f.declined) {
            if (kept_own != nullptr) *kept_own = 1;
            return 0;
        }
        return sending_failed(*sender, sent.error(), f, by_a_signal, name, problem);
    });
}

int32_t velmocore_send_end(velmocore_sender* sender, velmo_status_callback callback,
                           velmocore_problem* problem) {
    succeed(problem);
    return guarded(problem, [&] {
        velmo::Record end = velmo::Record::end_of_exchange();
        Following f{callback, nullptr};
        errno = 0;
        const velmo::Result<void> sent = sender->line.send(end, f);
        if (sent) return 0;
        return sending_failed(*sender, sent.error(), f, errno == EINTR, "the END record", problem);
    });
}

velmocore_receiver* velmocore_receiver_new(int32_t fd, uint32_t timeout, const char* device) {
    return new (std::nothrow) velmocore_receiver(fd, timeout, device);
}

void velmocore_receiver_free(velmocore_receiver* receiver) { delete receiver; }

int32_t velmocore_receive_opening(velmocore_receiver* receiver, int32_t* interactive,
                                  velmocore_problem* problem) {
    succeed(problem);
    return guarded(problem, [&] {
        const int32_t fd = receiver->line.fd();
        uint8_t opening = 0;
        if (!velmo::exchanges::detail::read_one(fd, opening)) {
            return receiver->missing_byte(problem, Direction::Receive);
        }
        const std::optional<velmo::Mode> mode = mode_opened_by(opening);
        if (!mode) {
            return fail(
                problem, VELMOCORE_FAILED,
                velmo::tool::handshake_failure(Status::handshake_failed, Direction::Receive),
                VELMO_ST_HANDSHAKE_FAILED);
        }
        velmo::exchanges::detail::write_one(fd, velmo::wire::kDc3);
        receiver->line.set_mode(*mode);
        if (interactive != nullptr) *interactive = *mode == velmo::Mode::interactive ? 1 : 0;
        return 0;
    });
}

int32_t velmocore_receive_record(velmocore_receiver* receiver, velmodata* record,
                                 velmo_status_callback callback, velmocore_verdict* verdict,
                                 velmocore_problem* problem) {
    succeed(problem);
    velmocore_verdict ignored{};
    velmocore_verdict& v = verdict != nullptr ? *verdict : ignored;
    v = velmocore_verdict{};
    set_check(&v, VELMOCORE_CHECK_NONE);
    return guarded(problem, [&] {
        Borrowed borrowed(record);
        PayloadWatch watch{receiver->line.fd(), receiver->timeout};
        Following f{callback, record->future, &watch};
        const velmo::Result<void> got = receiver->line.receive(borrowed.get(), f);
        // Stopped where the check byte was taken here, the record is whole.
        const bool whole = got || (got.error() == Status::cancelled && watch.took_the_end);
        if (!whole) return receiving_failed(*receiver, got.error(), record, f, problem);
        if (watch.took_the_end) watch.complete(record);
        receiver->kept_last.clear();
        judge(record, watch, v, problem);
        return 0;
    });
}

size_t velmocore_header_check(const velmodata* record, char* out, size_t size) {
    return handed_text(out, size, [&] {
        if (record == nullptr || record->hlength <= 0) return std::string("none");
        const std::size_t block =
            std::min(static_cast<std::size_t>(record->hlength), sizeof record->rawheader);
        if (block != static_cast<std::size_t>(velmo::wire::kLongBlock)) return std::string("none");
        return std::string(velmo::wire::block_adds_up({record->rawheader, block}) ? "ok"
                                                                                  : "mismatch");
    });
}

void velmocore_receiver_kept(velmocore_receiver* receiver, const velmodata* record) {
    if (receiver == nullptr || record == nullptr) return;
    guarded(nullptr, [&] {
        receiver->kept_last = record->length > 0 ? shown(record->name) : std::string();
        return 0;
    });
}

} // extern "C"
