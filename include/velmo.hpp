// SPDX-License-Identifier: MIT
/**
 * @file velmo.hpp
 * @brief The C interface of velmo.h for applications written in C++20.
 *
 * Header-only: it adds no symbol to libvelmo and needs nothing but the
 * library, the standard library and POSIX read() and write() (for the
 * intermediate exchanges of velmo::exchanges). Everything here is a thin
 * layer over the functions of velmo.h:
 *
 *  - velmo::Line owns a line descriptor and closes it;
 *  - velmo::Record owns one record, velmo::Chain a chain of them; both
 *    release what they own with velmo_list_free_all();
 *  - a status callback is any callable (a lambda with captures, too);
 *  - payloads are std::span, names std::string_view;
 *  - a record with a header block of its own, one the library does not
 *    build, is sent with velmo::Line::send_block(), which also makes the
 *    intermediate exchanges that some of those kinds need (velmo::exchanges);
 *  - operations return their outcome as a value (velmo::Result), and status
 *    codes have names and messages.
 *
 * No exception ever passes through the C library. An exception thrown by a
 * status callable is caught before it reaches the library, the transfer is
 * stopped at the next point where the library lets a callback stop it, and
 * the exception is rethrown once the library call has returned. Allocation
 * failures in the C++ layer throw std::bad_alloc, as the standard library
 * does; every outcome of the protocol is a value.
 *
 * How a callable reaches the C callback. The C callback receives only the
 * record pointer. The record's `future` field is reserved for callers: the
 * library never reads or writes it and hands the callback the very record the
 * transfer was called with. For the length of one transfer call the wrapper
 * therefore stores in `future` a pointer to a context on the caller's stack
 * (the callable and a slot for its exception) and puts the field's previous
 * value back when the call returns, whatever its outcome. This is sound
 * because the callback runs synchronously on the caller's thread while the
 * context is alive, and it needs no global or thread-local state, so
 * transfers on different records may run on different threads at once, and a
 * callable may itself start a transfer on another record. A callable must not
 * change `future`, nor start a transfer on the record it was given.
 */
#ifndef VELMO_HPP
#define VELMO_HPP

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <new>
#include <optional>
#include <poll.h>
#include <ratio>
#include <span>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <unistd.h>
#include <utility>

#include "velmo.h"

/** The C++ layer over velmo.h. */
namespace velmo {

/* ---- Status codes ------------------------------------------------------ */

/** A status code as left in velmodata.status; `none` for a record not yet used. */
enum class Status : int32_t {
    none = 0,
    header_sent = VELMO_ST_HEADER_SENT,
    sending_header = VELMO_ST_SENDING_HEADER,
    sending_data = VELMO_ST_SENDING_DATA,
    header_received = VELMO_ST_HEADER_RECEIVED,
    receiving_header = VELMO_ST_RECEIVING_HEADER,
    receiving_data = VELMO_ST_RECEIVING_DATA,
    io_error = VELMO_ST_IO_ERROR,
    handshake_failed = VELMO_ST_HANDSHAKE_FAILED,
    refused = VELMO_ST_REFUSED,
    no_memory = VELMO_ST_NO_MEMORY,
    data_error = VELMO_ST_DATA_ERROR,
    protocol_error = VELMO_ST_PROTOCOL_ERROR,
    unsupported = VELMO_ST_UNSUPPORTED,
    confirm = VELMO_ST_CONFIRM,
    cancelled = VELMO_ST_CANCELLED,
    done = VELMO_ST_DONE
};

/** The constant's name ("VELMO_ST_DONE"), "none" for 0, "unknown" for other codes. */
constexpr std::string_view name(Status status) {
    return velmo_status_name(static_cast<int32_t>(status));
}

/** What the status means, in a short sentence for a person to read (the wording of velmo.h). */
constexpr std::string_view message(Status status) {
    return velmo_status_message(static_cast<int32_t>(status));
}

/** The name of a raw status code, as found in velmodata.status. */
constexpr std::string_view status_name(int32_t code) { return name(static_cast<Status>(code)); }

/** The message of a raw status code, as found in velmodata.status. */
constexpr std::string_view status_message(int32_t code) {
    return message(static_cast<Status>(code));
}

/** The name of a format code's constant ("VELMO_FMT_TXT"), "unknown" for other codes. */
constexpr std::string_view format_constant_name(int32_t format) {
    constexpr std::string_view names[] = {
        "VELMO_FMT_MEM", "VELMO_FMT_DD",  "VELMO_FMT_DC",  "VELMO_FMT_FNC", "VELMO_FMT_IMG",
        "VELMO_FMT_TXT", "VELMO_FMT_REQ", "VELMO_FMT_VAL", "VELMO_FMT_END", "VELMO_FMT_EN",
    };
    static_assert(std::size(names) == VELMO_FMT_EN - VELMO_FMT_MEM + 1);
    if (format < VELMO_FMT_MEM || format > VELMO_FMT_EN) return "unknown";
    return names[format - VELMO_FMT_MEM];
}

/**
 * The check byte of a payload, as velmo_send() computes it into crc: the
 * two's complement of the 8-bit sum, so that the payload and its check byte
 * sum to 0 modulo 256. An empty payload has the check byte 0.
 */
constexpr uint8_t payload_check_byte(std::span<const uint8_t> payload) noexcept {
    unsigned sum = 0;
    for (const uint8_t byte : payload) sum += byte;
    return static_cast<uint8_t>(0x100 - (sum & 0xFF));
}

/* ---- Results ----------------------------------------------------------- */

/** Thrown by Result::value() and Result::error() when the other side is held. */
class BadResultAccess : public std::exception {
  public:
    /** What was asked for. */
    const char* what() const noexcept override { return "velmo::Result: no such alternative"; }
};

namespace detail {
[[noreturn]] inline void bad_result_access() {
#if defined(__cpp_exceptions)
    throw BadResultAccess();
#else
    std::abort();
#endif
}
[[noreturn]] inline void out_of_memory() {
#if defined(__cpp_exceptions)
    throw std::bad_alloc();
#else
    std::abort();
#endif
}
} // namespace detail

/**
 * The outcome of an operation: a value of type T, or an error of type E (a
 * Status for the protocol, a std::error_code for the system).
 */
template <class T, class E = Status> class [[nodiscard]] Result {
  public:
    /** A success with its value. */
    Result(T value) : value_(std::move(value)) {}
    /** A failure with its error. */
    Result(E error) : error_(std::move(error)) {}

    /** Whether the operation succeeded. */
    bool has_value() const noexcept { return value_.has_value(); }
    /** Whether the operation succeeded. */
    explicit operator bool() const noexcept { return has_value(); }

    /** @name Value */
    ///@{
    /** The value; BadResultAccess when the operation failed. */
    T& value() & {
        if (!value_) detail::bad_result_access();
        return *value_;
    }
    const T& value() const& {
        if (!value_) detail::bad_result_access();
        return *value_;
    }
    T&& value() && {
        if (!value_) detail::bad_result_access();
        return std::move(*value_);
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    ///@}

    /** The error; BadResultAccess when the operation succeeded. */
    const E& error() const {
        if (value_) detail::bad_result_access();
        return error_;
    }

  private:
    std::optional<T> value_;
    E error_{};
};

/** The outcome of an operation that gives no value: success, or an error. */
template <class E> class [[nodiscard]] Result<void, E> {
  public:
    /** A success. */
    Result() = default;
    /** A failure with its error. */
    Result(E error) : error_(std::move(error)) {}

    /** Whether the operation succeeded. */
    bool has_value() const noexcept { return !error_.has_value(); }
    /** Whether the operation succeeded. */
    explicit operator bool() const noexcept { return has_value(); }
    /** Nothing; BadResultAccess when the operation failed. */
    void value() const {
        if (error_) detail::bad_result_access();
    }
    /** The error; BadResultAccess when the operation succeeded. */
    const E& error() const {
        if (!error_) detail::bad_result_access();
        return *error_;
    }

  private:
    std::optional<E> error_;
};

/* ---- Records ----------------------------------------------------------- */

/**
 * A view of a record owned elsewhere: what a status callable receives, and
 * what a Chain's iterator yields. Reads the record's fields; changes nothing.
 */
class RecordView {
  public:
    /** A view of `record`, which must outlive the view. */
    explicit RecordView(velmodata* record) noexcept : d_(record) {}

    /** The C record; never NULL for a view a callable or a chain gives. */
    velmodata* get() const noexcept { return d_; }

    /** The VELMO_FMT_... code. */
    int32_t format() const noexcept { return d_->format; }
    /** The VELMO_DT_... code. */
    int32_t datatype() const noexcept { return d_->datatype; }
    /** The status the last operation left. */
    Status status() const noexcept { return static_cast<Status>(d_->status); }
    /** Whether the record is in interactive mode. */
    bool interactive() const noexcept { return d_->interactive == 1; }
    /** Whether header translation marked the record as one that is not chained. */
    bool unstackable() const noexcept { return d_->unstackable == 1; }
    /** 0-based index of the byte just transferred. */
    int32_t transmitted() const noexcept { return d_->transmitted; }
    /** Header block length (100 while a received block is not yet classified). */
    int32_t hlength() const noexcept { return d_->hlength; }
    /** Payload length in bytes, as the record says. */
    uint32_t length() const noexcept { return d_->length; }
    /** The payload check byte: computed to send, stored as received. */
    uint8_t crc() const noexcept { return d_->crc; }

    /** The name up to its terminator; empty when there is none. */
    std::string_view name() const noexcept {
        return d_->name == nullptr ? std::string_view{} : std::string_view{d_->name};
    }

    /** The payload: length bytes at data, or empty when data is NULL. */
    std::span<const uint8_t> payload() const noexcept {
        if (d_->data == nullptr) return {};
        return {d_->data, d_->length};
    }

    /** The header block as built or received, at most its 50-byte buffer. */
    std::span<const uint8_t> rawheader() const noexcept {
        const std::size_t size = sizeof d_->rawheader;
        const std::size_t used =
            d_->hlength <= 0 ? 0 : std::min(static_cast<std::size_t>(d_->hlength), size);
        return {d_->rawheader, used};
    }

    /** The number a single-value record carries; none for a record of another kind. */
    std::optional<double> value() const noexcept {
        const double v = velmo_data_get_double_value(d_);
        if (v < 0.0) return std::nullopt;
        return v;
    }

    /** The next record of the chain, if any. */
    std::optional<RecordView> next() const noexcept {
        if (d_->next == nullptr) return std::nullopt;
        return RecordView(static_cast<velmodata*>(d_->next));
    }

  protected:
    velmodata* d_; ///< the record viewed (or owned, in a Record)
};

namespace detail {

// A copy of `text` in a new malloc() block, terminated; throws when it cannot
// be allocated.
inline char* copy_string(std::string_view text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy == nullptr) detail::out_of_memory();
    if (!text.empty()) std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

inline uint8_t* copy_bytes(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return nullptr;
    uint8_t* copy = static_cast<uint8_t*>(std::malloc(bytes.size()));
    if (copy == nullptr) detail::out_of_memory();
    std::memcpy(copy, bytes.data(), bytes.size());
    return copy;
}

inline velmodata* new_record() {
    auto* record = static_cast<velmodata*>(std::calloc(1, sizeof(velmodata)));
    if (record == nullptr) detail::out_of_memory();
    return record;
}

} // namespace detail

/**
 * An owning record, zero-filled at the start. Its blocks (name, password,
 * data) come from malloc()/calloc() and are released with the record by
 * velmo_list_free_all(), together with any records chained after it.
 * Move-only; a moved-from Record holds nothing and may only be destroyed or
 * assigned to.
 */
class Record : public RecordView {
  public:
    /** A new zero-filled record; throws std::bad_alloc when none can be had. */
    Record() : RecordView(detail::new_record()) {}

    /** Takes ownership of a record (and its chain) from malloc()/calloc(); may be NULL. */
    static Record adopt(velmodata* record) noexcept { return Record(record); }

    /** A text record with this name and payload, ready to send. */
    static Record text(std::string_view name, std::span<const uint8_t> payload) {
        Record record;
        record.set_format(VELMO_FMT_TXT);
        record.set_datatype(VELMO_DT_PG);
        record.set_name(name);
        record.set_payload(payload);
        return record;
    }

    /**
     * A text record with this name whose payload is the characters of `text`
     * (a std::string, a std::string_view, a literal), ready to send. A
     * template, so that text(name, {}) still means an empty payload.
     */
    template <std::convertible_to<std::string_view> Text>
    static Record text(std::string_view name, const Text& text) {
        const std::string_view characters = text;
        const auto* bytes = reinterpret_cast<const uint8_t*>(characters.data());
        return Record::text(name, std::span<const uint8_t>(bytes, characters.size()));
    }

    /** The END record that closes an exchange of records sent (Line::send_all() adds it). */
    static Record end_of_exchange() {
        Record record;
        record.set_format(VELMO_FMT_END);
        return record;
    }

    /** An interactive single-value record carrying `number`, ready to send. */
    static Record single_value(std::string_view name, double number) {
        Record record;
        record.set_format(VELMO_FMT_VAL);
        record.set_datatype(VELMO_DT_VM);
        record.set_interactive(true);
        record.set_name(name);
        record.set_value(number).value();
        return record;
    }

    /** Takes over what `other` owned. */
    Record(Record&& other) noexcept : RecordView(std::exchange(other.d_, nullptr)) {}
    /** Releases what this record owned and takes over what `other` owned. */
    Record& operator=(Record&& other) noexcept {
        if (this != &other) {
            velmo_list_free_all(d_);
            d_ = std::exchange(other.d_, nullptr);
        }
        return *this;
    }
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;
    /** Releases the record, its blocks and the records chained after it. */
    ~Record() { velmo_list_free_all(d_); }

    /** Gives up ownership: the caller releases the record (velmo_list_free_all()). */
    velmodata* release() noexcept { return std::exchange(d_, nullptr); }

    /** Sets the VELMO_FMT_... code. */
    void set_format(int32_t format) noexcept { d_->format = format; }
    /** Sets the VELMO_DT_... code. */
    void set_datatype(int32_t datatype) noexcept { d_->datatype = datatype; }
    /** Sets interactive mode (1) or normal mode (0). */
    void set_interactive(bool interactive) noexcept { d_->interactive = interactive ? 1 : 0; }

    /** Replaces the name with a copy of `name` (8 characters travel). */
    void set_name(std::string_view name) { replace(d_->name, detail::copy_string(name)); }

    /** Replaces the password with a copy of `password`; the library never uses it. */
    void set_password(std::string_view password) {
        replace(d_->password, detail::copy_string(password));
    }

    /** Replaces the payload with a copy of `bytes`; length follows. */
    void set_payload(std::span<const uint8_t> bytes) {
        uint8_t* copy = detail::copy_bytes(bytes);
        std::free(d_->data);
        d_->data = copy;
        d_->length = static_cast<uint32_t>(bytes.size());
    }

    /** The payload, writable: length bytes at data, or empty when data is NULL. */
    std::span<uint8_t> payload() noexcept {
        if (d_->data == nullptr) return {};
        return {d_->data, d_->length};
    }
    using RecordView::payload;

    /**
     * Packs `number` into the payload (velmo_data_generate()). The record must
     * be an interactive value record of datatype VELMO_DT_VM; otherwise the
     * result is Status::unsupported and the record keeps its payload.
     */
    Result<void> set_value(double number) {
        uint8_t* const old_data = std::exchange(d_->data, nullptr);
        const int32_t old_status = std::exchange(d_->status, 0);
        velmo_data_generate(d_, &number);
        if (d_->status == VELMO_ST_UNSUPPORTED) {
            std::free(d_->data); // the placeholder block of a refused record
            d_->data = old_data;
            return Status::unsupported;
        }
        d_->status = old_status;
        if (d_->data == nullptr) {
            d_->data = old_data;
            detail::out_of_memory();
        }
        std::free(old_data);
        return {};
    }

    /**
     * Makes the record ready to receive into: releases name, data and any
     * records chained after it, and sets every field to zero except
     * interactive, password and future.
     */
    void clear_for_receive() noexcept {
        std::free(d_->name);
        std::free(d_->data);
        velmo_list_free_all(static_cast<velmodata*>(d_->next));
        velmodata fresh{};
        fresh.interactive = d_->interactive;
        fresh.password = d_->password;
        fresh.future = d_->future;
        *d_ = fresh;
    }

  private:
    explicit Record(velmodata* record) noexcept : RecordView(record) {}

    static void replace(char*& field, char* copy) noexcept {
        std::free(field);
        field = copy;
    }
};

/**
 * An owning chain of records, released with velmo_list_free_all(). Records
 * are appended by moving them in; iteration yields a RecordView of each.
 */
class Chain {
  public:
    /** A forward iterator over the records of a chain. */
    class iterator {
      public:
        /** @name Iterator traits */
        ///@{
        /** The standard iterator traits. */
        using iterator_category = std::forward_iterator_tag;
        using value_type = RecordView;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = RecordView;
        ///@}

        /** The end of every chain. */
        iterator() = default;
        /** The position of `at`, a record of a chain. */
        explicit iterator(velmodata* at) noexcept : at_(at) {}
        /** The record at this position. */
        RecordView operator*() const noexcept { return RecordView(at_); }
        /** @name Increment */
        ///@{
        /** Moves to the next record. */
        iterator& operator++() noexcept {
            at_ = static_cast<velmodata*>(at_->next);
            return *this;
        }
        iterator operator++(int) noexcept {
            iterator before = *this;
            ++*this;
            return before;
        }
        ///@}
        /** Whether both are at the same record. */
        bool operator==(const iterator&) const = default;

      private:
        velmodata* at_ = nullptr;
    };

    /** An empty chain. */
    Chain() = default;
    /** Takes over the records of `other`. */
    Chain(Chain&& other) noexcept
        : head_(std::exchange(other.head_, nullptr)), tail_(std::exchange(other.tail_, nullptr)) {}
    /** Releases this chain's records and takes over those of `other`. */
    Chain& operator=(Chain&& other) noexcept {
        if (this != &other) {
            velmo_list_free_all(head_);
            head_ = std::exchange(other.head_, nullptr);
            tail_ = std::exchange(other.tail_, nullptr);
        }
        return *this;
    }
    Chain(const Chain&) = delete;
    Chain& operator=(const Chain&) = delete;
    /** Releases every record of the chain. */
    ~Chain() { velmo_list_free_all(head_); }

    /** Appends the record (and any records chained after it); the chain owns it from now on. */
    void append(Record&& record) noexcept {
        velmodata* added = record.release();
        if (added == nullptr) return;
        if (head_ == nullptr) {
            head_ = added;
            tail_ = added;
        } else {
            velmo_list_append(tail_, added);
        }
        while (tail_->next != nullptr) tail_ = static_cast<velmodata*>(tail_->next);
    }

    /** Whether the chain holds no record. */
    bool empty() const noexcept { return head_ == nullptr; }
    /** The count of records, by walking the chain. */
    std::size_t size() const noexcept {
        return static_cast<std::size_t>(std::distance(begin(), end()));
    }
    /** The first record's position. */
    iterator begin() const noexcept { return iterator(head_); }
    /** The position past the last record. */
    iterator end() const noexcept { return iterator(); }

    /** The first record, or NULL for an empty chain. */
    velmodata* head() const noexcept { return head_; }

    /** Gives up ownership of the whole chain: the caller releases it. */
    velmodata* release() noexcept {
        tail_ = nullptr;
        return std::exchange(head_, nullptr);
    }

  private:
    velmodata* head_ = nullptr;
    velmodata* tail_ = nullptr;
};

/* ---- Status callables -------------------------------------------------- */

/**
 * What a status callable may be: anything invocable with a RecordView that
 * returns void (follows progress only), bool or an integer. true or non-zero
 * stops the transfer, except at Status::confirm, where it confirms and false
 * or zero declines. A callable returning void never stops a transfer and
 * declines every confirmation, as velmo_empty_status_callback() does.
 */
template <class F>
concept StatusCallable = std::invocable<F&, RecordView> &&
    (std::is_void_v<std::invoke_result_t<F&, RecordView>> ||
     std::convertible_to<std::invoke_result_t<F&, RecordView>, int32_t>);

namespace detail {

// What one transfer call hands its C callback through the record's `future`.
struct CallbackContext {
    void* callable;
    int32_t (*invoke)(void* callable, velmodata* record);
    std::exception_ptr error;
};

// What a status callable's result means to the library: void is 0, bool 1 or 0.
template <class F> int32_t answer_of(F& f, RecordView record) {
    using R = std::invoke_result_t<F&, RecordView>;
    if constexpr (std::is_void_v<R>) {
        f(record);
        return 0;
    } else if constexpr (std::same_as<R, bool>) {
        return f(record) ? 1 : 0;
    } else {
        return static_cast<int32_t>(f(record));
    }
}

template <class F> int32_t invoke_callable(void* callable, velmodata* record) {
    return answer_of(*static_cast<F*>(callable), RecordView(record));
}

// The answer that stops a transfer: non-zero, or zero (decline) at a
// confirmation question.
inline int32_t stopping_answer(const velmodata* record) noexcept {
    return record->status == VELMO_ST_CONFIRM ? 0 : 1;
}

// The C callback: finds the context in `future` and runs the callable. An
// exception is kept for rethrowing after the library call returned; from then
// on every call answers so that the transfer stops.
inline int32_t trampoline(velmodata* record) noexcept {
    auto* context = static_cast<CallbackContext*>(record->future);
    if (context->error) return stopping_answer(record);
#if defined(__cpp_exceptions)
    try {
        return context->invoke(context->callable, record);
    } catch (...) {
        context->error = std::current_exception();
        return stopping_answer(record);
    }
#else
    return context->invoke(context->callable, record);
#endif
}

// Runs one transfer call with `callable` as its status callback, then puts
// `future` back and rethrows what the callable threw.
template <class F, class Call> int32_t with_callback(velmodata* record, F& callable, Call call) {
    if constexpr (std::is_function_v<F>) {
        F* function = &callable; // a function has no object address: pass its pointer
        return with_callback(record, function, call);
    } else {
        void* const erased = const_cast<void*>(static_cast<const void*>(std::addressof(callable)));
        CallbackContext context{erased, &invoke_callable<F>, {}};
        void* const saved = std::exchange(record->future, static_cast<void*>(&context));
        const int32_t result = call(&trampoline);
        record->future = saved;
        if (context.error) std::rethrow_exception(context.error);
        return result;
    }
}

inline Result<void> outcome(int32_t result, const velmodata* record) {
    if (result == 0) return {};
    return static_cast<Status>(record->status);
}

// velmo_hdr_generate() builds a memory block from payload bytes 2048 to 2095,
// so a memory payload of 2096 bytes can start a block with any first byte.
inline constexpr std::size_t kMemoryBlockFrom = 2048;
inline constexpr std::size_t kMemoryPayload = 2096;

// A record's own block, payload and check byte, kept while the library
// starts a block of its own in the record, and put back into it.
class OwnBlock {
  public:
    explicit OwnBlock(const velmodata* record) noexcept
        : own_(*record), crc_(payload_check_byte(RecordView(&own_).payload())) {}

    void put_into(velmodata* record) const noexcept {
        std::memcpy(record->rawheader, own_.rawheader, sizeof record->rawheader);
        record->hlength = own_.hlength;
        record->format = own_.format;
        record->datatype = own_.datatype;
        record->data = own_.data;
        record->length = own_.length;
        record->crc = crc_;
    }

    // A memory payload whose block starts with the own block's first byte.
    std::array<uint8_t, kMemoryPayload> memory_lead() const noexcept {
        std::array<uint8_t, kMemoryPayload> lead;
        lead.fill(0xFF);
        lead[kMemoryBlockFrom] = own_.rawheader[0];
        return lead;
    }

  private:
    velmodata own_;
    uint8_t crc_;
};

// Puts the own block back when the send ends, however it ends.
class OwnBlockRestore {
  public:
    OwnBlockRestore(const OwnBlock& block, velmodata* record) noexcept
        : block_(block), record_(record) {}
    ~OwnBlockRestore() { block_.put_into(record_); }
    OwnBlockRestore(const OwnBlockRestore&) = delete;
    OwnBlockRestore& operator=(const OwnBlockRestore&) = delete;

  private:
    const OwnBlock& block_;
    velmodata* record_;
};

} // namespace detail

/* ---- Intermediate exchanges -------------------------------------------- */

#ifdef VELMO_EXTERNAL_LINE
/**
 * The line of a build whose line is no file descriptor (the browser's
 * serial port): such a build defines VELMO_EXTERNAL_LINE and links these, the
 * functions the library's own transfer code moves its bytes with there. The
 * intermediate exchanges move theirs with them too.
 */
namespace line {
bool read_byte(int32_t fd, uint8_t& byte);
int32_t write_byte(int32_t fd, uint8_t byte);
} // namespace line
#endif

/**
 * The intermediate exchanges inside a payload. The receiver of a "DC@"
 * record reads one byte, writes ACK and reads one more byte after payload
 * bytes 1024 and 2048, and the receiver of a short 'P' block whose byte 1 is
 * 'Z' does so after payload byte 189; velmo_receive() makes them. The sending
 * side must match them: after those payload bytes it writes one byte, waits
 * for the receiver's ACK and writes one more byte, and only then goes on
 * with the payload. The receiver discards both bytes it reads.
 *
 * velmo_send() makes no exchanges: the kinds that have them come with
 * header blocks that velmo_hdr_generate() does not build, so they are only
 * ever sent with a block of their own, and velmo::Line::send_block() makes
 * the exchanges for them. A C application sending such a block through its
 * status callback (velmo.h, convention 6) makes them in that callback.
 */
namespace exchanges {

/** The byte the sending side writes before the receiver's ACK. */
inline constexpr uint8_t kAsk = 0x16;
/** The receiver's answer (ACK). */
inline constexpr uint8_t kAnswer = 0x06;
/** The byte the sending side writes after the receiver's ACK. */
inline constexpr uint8_t kResume = 0x3A;

/** The payload bytes of a "DC@" record after which an exchange follows. */
inline constexpr int32_t kColourScreenAfter[] = {1024, 2048};
/** The payload byte of a short 'P' block with byte 1 'Z' after which one follows. */
inline constexpr int32_t kShortProgramZAfter = 189;

/**
 * Whether an exchange follows payload byte `index` of a record of this
 * format and datatype whose header block has `header_byte1` at byte 1.
 */
constexpr bool after(int32_t format, int32_t datatype, uint8_t header_byte1,
                     int32_t index) noexcept {
    if (format == VELMO_FMT_DC) {
        return std::find(std::begin(kColourScreenAfter), std::end(kColourScreenAfter), index) !=
               std::end(kColourScreenAfter);
    }
    return format == VELMO_FMT_TXT && datatype == VELMO_DT_P && header_byte1 == 'Z' &&
           index == kShortProgramZAfter;
}

namespace detail {

// One byte in or out, as the library moves them (see velmo::line).
inline bool read_one(int32_t fd, uint8_t& byte) {
#ifdef VELMO_EXTERNAL_LINE
    return line::read_byte(fd, byte);
#else
    return ::read(fd, &byte, 1) == 1;
#endif
}

inline void write_one(int32_t fd, uint8_t byte) {
#ifdef VELMO_EXTERNAL_LINE
    line::write_byte(fd, byte);
#else
    [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
#endif
}

// Waits at most `lead` for a byte to come on `fd`: a line that does not
// drain (a pseudo-terminal) may still be carrying what was written, and the
// receiver's answer cannot come before it has it.
// A byte that comes, the line's end or a signal ends the wait early; the
// read that follows tells which.
inline void wait_out(int32_t fd, std::chrono::nanoseconds lead) {
#ifndef VELMO_EXTERNAL_LINE
    if (lead.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(lead).count();
    poll(&p, 1, static_cast<int>(ms));
#else
    static_cast<void>(fd);
    static_cast<void>(lead);
#endif
}

// What a line at 9600 baud 8N2 has yet to carry of the bytes written since
// a transfer began: their line time less the time since.
class LineLead {
  public:
    // One more byte written.
    void written() noexcept {
        if (bytes_ == 0) began_ = std::chrono::steady_clock::now();
        ++bytes_;
    }
    std::chrono::nanoseconds now() const noexcept {
        if (bytes_ == 0) return {};
        const auto carried = std::chrono::nanoseconds(bytes_ * VELMO_LINE_BYTE_NS);
        return carried - (std::chrono::steady_clock::now() - began_);
    }

  private:
    int64_t bytes_ = 0;
    std::chrono::steady_clock::time_point began_{};
};

} // namespace detail

/**
 * The sending side's part of one exchange on `fd`: kAsk, the receiver's
 * answer read with the line's time-out, then kResume. `lead` is how long the
 * line may still be carrying bytes written before (on a line that does not
 * drain, a pseudo-terminal): the answer is awaited that much longer, so that
 * the time-out counts the receiver's silence. Fails with
 * Status::io_error when no answer came and with Status::protocol_error when
 * it was not ACK (kResume is then not written). A signal handler installed
 * without SA_RESTART ends the wait at once with Status::io_error, as it ends
 * the library's reads. As for every control byte, the results of the two
 * writes are not checked.
 */
inline Result<void> make_as_sender(int32_t fd,
                                   std::chrono::nanoseconds lead = std::chrono::nanoseconds{0}) {
    detail::write_one(fd, kAsk);
    detail::wait_out(fd, lead + std::chrono::nanoseconds(VELMO_LINE_BYTE_NS));
    uint8_t answer = 0;
    if (!detail::read_one(fd, answer)) return Status::io_error;
    if (answer != kAnswer) return Status::protocol_error;
    detail::write_one(fd, kResume);
    return {};
}

} // namespace exchanges

/* ---- The line ---------------------------------------------------------- */

/** Whether an exchange runs in normal or interactive mode. */
enum class Mode { normal, interactive };

/** A read time-out in tenths of a second; zero waits for every byte. */
using Timeout = std::chrono::duration<uint32_t, std::deci>;

/** The longest read time-out a line can have. */
inline constexpr Timeout kMaxTimeout{255};

namespace detail {
// Deliberately not constexpr: a LineTimeout made from a constant out of range
// reaches one of these and so stops compilation, naming the fault.
inline void timeout_above_255_tenths_or_negative() noexcept {}
inline void timeout_not_a_whole_number_of_tenths() noexcept {}
} // namespace detail

/**
 * A read time-out that fits the line: 0 to 255 tenths of a second. Made from
 * a constant, it is checked when the program is compiled, so that a time-out
 * the line cannot hold (velmo_open() keeps only its low 8 bits) never gets
 * as far as running:
 *
 *     constexpr velmo::LineTimeout kPatient{std::chrono::seconds{2}};
 *     velmo::LineTimeout{300};                        // does not compile
 *     velmo::LineTimeout{std::chrono::milliseconds{150}}; // nor this
 *
 * A value known only at run time goes through from(), which gives none when
 * it does not fit. A LineTimeout converts to the Timeout that Line::open()
 * takes.
 */
class LineTimeout {
  public:
    /** Zero: every read waits until a byte arrives. */
    constexpr LineTimeout() noexcept = default;

    /** A constant count of tenths of a second; above 255 it does not compile. */
    explicit consteval LineTimeout(uint32_t tenths) : tenths_(fitting(tenths)) {}

    /** A constant duration: above 25.5 s, negative, or not whole tenths, it does not compile. */
    template <class Rep, class Period>
    consteval LineTimeout(std::chrono::duration<Rep, Period> timeout)
        : tenths_(fitting(whole_tenths(timeout))) {}

    /** A time-out known at run time; none when it is above kMaxTimeout. */
    static constexpr std::optional<LineTimeout> from(Timeout timeout) noexcept {
        if (timeout > kMaxTimeout) return std::nullopt;
        LineTimeout fitting_timeout;
        fitting_timeout.tenths_ = static_cast<uint8_t>(timeout.count());
        return fitting_timeout;
    }

    /** The time-out as the duration Line::open() takes. */
    constexpr Timeout duration() const noexcept { return Timeout{tenths_}; }
    /** The time-out as the duration Line::open() takes. */
    constexpr operator Timeout() const noexcept { return duration(); }

    /** Whether both are the same time-out. */
    constexpr bool operator==(const LineTimeout&) const noexcept = default;

  private:
    template <class Rep, class Period>
    static consteval int64_t whole_tenths(std::chrono::duration<Rep, Period> timeout) {
        const auto tenths =
            std::chrono::duration_cast<std::chrono::duration<int64_t, std::deci>>(timeout);
        if (tenths != timeout) detail::timeout_not_a_whole_number_of_tenths();
        return tenths.count();
    }

    static consteval uint8_t fitting(int64_t tenths) {
        if (tenths < 0 || tenths > kMaxTimeout.count())
            detail::timeout_above_255_tenths_or_negative();
        return static_cast<uint8_t>(tenths);
    }

    uint8_t tenths_ = 0;
};

/**
 * An open serial line that closes its descriptor. Move-only. It remembers the
 * mode its last handshake opened; records received on it carry that mode in
 * their interactive field, which is what reading a value record needs.
 */
class Line {
  public:
    /**
     * Opens `path` with velmo_open(). A time-out above kMaxTimeout gives
     * EINVAL; otherwise the error is the errno velmo_open() set.
     */
    static Result<Line, std::error_code> open(const char* path, Timeout timeout = Timeout{0}) {
        if (timeout > kMaxTimeout) return std::make_error_code(std::errc::invalid_argument);
        const int32_t fd = velmo_open(path, timeout.count());
        if (fd < 0) return std::error_code(errno, std::generic_category());
        return Line(fd);
    }

    /** Takes ownership of an open descriptor (from velmo_open(), for instance). */
    explicit Line(int32_t fd) noexcept : fd_(fd) {}

    /** Takes over the descriptor of `other`. */
    Line(Line&& other) noexcept : fd_(std::exchange(other.fd_, -1)), mode_(other.mode_) {}
    /** Closes this line's descriptor and takes over that of `other`. */
    Line& operator=(Line&& other) noexcept {
        if (this != &other) {
            close();
            fd_ = std::exchange(other.fd_, -1);
            mode_ = other.mode_;
        }
        return *this;
    }
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;
    /** Closes the descriptor. */
    ~Line() { close(); }

    /** The descriptor, for the functions of velmo.h; -1 when there is none. */
    int32_t fd() const noexcept { return fd_; }
    /** Whether the line holds a descriptor. */
    bool is_open() const noexcept { return fd_ >= 0; }
    /** The mode the last successful handshake opened. */
    Mode mode() const noexcept { return mode_; }

    /** Gives up the descriptor: the caller closes it. */
    int32_t release() noexcept { return std::exchange(fd_, -1); }

    /** Closes the descriptor now; does nothing when there is none. */
    void close() noexcept {
        if (fd_ >= 0) velmo_close(std::exchange(fd_, -1));
    }

    /** Waits until every byte written has been transmitted. */
    void sync() const noexcept { _velmo_sync(fd_); }

    /** Opens an exchange as the sending side. */
    Result<void> handshake_send(Mode mode = Mode::normal) {
        velmodata record{};
        record.interactive = mode == Mode::interactive ? 1 : 0;
        const Result<void> result = detail::outcome(velmo_handshake_send(fd_, &record), &record);
        if (result) mode_ = mode;
        return result;
    }

    /**
     * Records the mode of an exchange the application opened itself (it read
     * the peer's opening byte and answered it), for the records received on
     * the line from now on.
     */
    void set_mode(Mode mode) noexcept { mode_ = mode; }

    /** Opens an exchange as the receiving side; gives the mode the peer asked for. */
    Result<Mode> handshake_receive() {
        velmodata record{};
        if (velmo_handshake_receive(fd_, &record) != 0) return static_cast<Status>(record.status);
        mode_ = record.interactive == 1 ? Mode::interactive : Mode::normal;
        return mode_;
    }

    /** Sends one record (velmo_send()), following it with `on_status`. */
    template <StatusCallable F> Result<void> send(Record& record, F&& on_status) {
        return transfer(velmo_send, record.get(), on_status);
    }

    /** Sends one record with the ready-made callback. */
    Result<void> send(Record& record) {
        return detail::outcome(velmo_send(fd_, record.get(), velmo_empty_status_callback),
                               record.get());
    }

    /**
     * Sends a record with a header block of its own, one the library does
     * not build (a record read from a record file, say, of a kind that
     * velmo_hdr_generate() has no layout for): the start mark, `own`'s block
     * as rawheader and hlength hold it, then the peer's answer, the start
     * mark, `own`'s payload and its check byte, as velmo_send() does.
     *
     * How: velmo_send() starts on a memory block whose first byte is that of
     * `own`'s block. Once that byte is out, the status callback puts `own`'s
     * block, hlength, format, datatype, payload, length and check byte into
     * the record; the send loops read them afresh after every callback
     * (velmo.h, convention 6), so the rest of the line carries `own`'s
     * bytes. `on_status` sees `own`'s fields from its first call on, the one
     * after byte 0. When the call returns, however it ends, `own` holds its
     * own block, payload and fields again, crc the check byte of its
     * payload, and the status and transmitted that the send left.
     *
     * The intermediate exchanges of `own`'s kind (velmo::exchanges) are
     * made after the payload bytes they follow, once `on_status` has seen
     * that byte and let the send go on: the receiver's ACK is awaited with
     * the line's time-out. When it does not come the send stops there with
     * Status::io_error; a byte other than ACK stops it with
     * Status::protocol_error. Either is the result and the status the
     * record is left with.
     *
     * `own` must hold a header block: hlength 1 to 50, rawheader filled. A
     * record without one gets Status::unsupported and nothing is written.
     */
    template <StatusCallable F> Result<void> send_block(Record& own, F&& on_status) {
        velmodata* d = own.get();
        if (d->hlength <= 0 || static_cast<std::size_t>(d->hlength) > sizeof d->rawheader) {
            return Status::unsupported;
        }
        const detail::OwnBlock block(d);
        std::array<uint8_t, detail::kMemoryPayload> lead = block.memory_lead();
        const detail::OwnBlockRestore restore(block, d);
        d->format = VELMO_FMT_MEM;
        d->data = lead.data();
        d->length = static_cast<uint32_t>(lead.size());
        bool swapped = false;
        Status exchange_failed = Status::none;
        exchanges::detail::LineLead line_lead;
        // Sees every byte of the send with the line at hand: the place for
        // anything a kind of record needs between two of its bytes.
        auto swap_report_exchange = [&](RecordView record) -> int32_t {
            if (!swapped) {
                block.put_into(d);
                swapped = true;
            }
            line_lead.written();
            const int32_t answer = detail::answer_of(on_status, record);
            if (answer != 0 || !exchange_follows(record)) return answer;
            const Result<void> made = exchanges::make_as_sender(fd_, line_lead.now());
            if (made) return 0;
            exchange_failed = made.error();
            return 1;
        };
        const Result<void> sent = transfer(velmo_send, d, swap_report_exchange);
        if (exchange_failed == Status::none) return sent;
        d->status = static_cast<int32_t>(exchange_failed);
        return exchange_failed;
    }

    /**
     * Sends `records` one after another, then the END record that closes the
     * exchange; call it after handshake_send(). `on_status` follows each of
     * them, the END record too. Stops at the first record that fails, with its
     * status; the END record then stays unsent.
     */
    template <StatusCallable F> Result<void> send_all(std::span<Record> records, F&& on_status) {
        for (Record& record : records) {
            if (Result<void> sent = send(record, on_status); !sent) return sent;
        }
        Record end = Record::end_of_exchange();
        return send(end, on_status);
    }

    /** Sends `records`, then the END record, with the ready-made callback. */
    Result<void> send_all(std::span<Record> records) {
        return send_all(records, [](RecordView) {});
    }

    /** Sends the header block alone (velmo_send_header()). */
    template <StatusCallable F> Result<void> send_header(Record& record, F&& on_status) {
        return transfer(velmo_send_header, record.get(), on_status);
    }

    /**
     * Receives one record into `into` (velmo_receive()), following it with
     * `on_status`. The record is first cleared (clear_for_receive()) and gets
     * the line's mode. On failure it keeps what arrived (a cancelled payload
     * stays in data).
     */
    template <StatusCallable F> Result<void> receive(Record& into, F&& on_status) {
        prepare(into);
        return transfer(velmo_receive, into.get(), on_status);
    }

    /** Receives one record into `into` with the ready-made callback. */
    Result<void> receive(Record& into) {
        return receive(into, [](RecordView) {});
    }

    /** Receives one record into a new Record; on failure only the status remains. */
    template <StatusCallable F> Result<Record> receive(F&& on_status) {
        Record record;
        const Result<void> result = receive(record, on_status);
        if (!result) return result.error();
        return record;
    }

    /** Receives one record into a new Record with the ready-made callback. */
    Result<Record> receive() {
        return receive([](RecordView) {});
    }

    /** Receives a header block alone into `into` (velmo_receive_header()). */
    template <StatusCallable F> Result<void> receive_header(Record& into, F&& on_status) {
        prepare(into);
        return transfer(velmo_receive_header, into.get(), on_status);
    }

  private:
    using Transfer = int32_t (*)(int32_t fd, velmodata* record, velmo_status_callback callback);

    // Runs one transfer function of velmo.h on `record` with `on_status` as
    // its status callback.
    template <class F> Result<void> transfer(Transfer operation, velmodata* record, F& on_status) {
        return detail::outcome(detail::with_callback(record, on_status,
                                                     [&](velmo_status_callback callback) {
                                                         return operation(fd_, record, callback);
                                                     }),
                               record);
    }

    // Whether the payload byte just sent is one the receiver answers with
    // an intermediate exchange.
    static bool exchange_follows(RecordView record) noexcept {
        return record.status() == Status::sending_data &&
               exchanges::after(record.format(), record.datatype(), record.get()->rawheader[1],
                                record.transmitted());
    }

    void prepare(Record& into) const noexcept {
        into.clear_for_receive();
        into.set_interactive(mode_ == Mode::interactive);
    }

    int32_t fd_ = -1;
    Mode mode_ = Mode::normal;
};

} // namespace velmo

#endif /* VELMO_HPP */
