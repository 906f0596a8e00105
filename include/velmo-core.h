/* SPDX-License-Identifier: MIT */
/**
 * @file velmo-core.h
 * @brief The rules around libvelmo that every front door keeps: checked
 * records, sending a record as it is, receiving with a verdict, record files,
 * the port lock, one table of outcomes and names shown safely.
 *
 * libvelmo moves bytes as the line protocol has them and judges nothing:
 * it sends a value it cannot carry, keeps a payload whose check byte does
 * not match, and knows no files. libvelmo-core is the policy above it that
 * the velmo tool, the Python package and the browser page all call, so that
 * each rule is written once:
 *
 *  - Checked records: a text, a value or a record file is refused before any
 *    byte goes out when the line cannot carry it, with one wording per
 *    refusal.
 *  - Sending a record as it is: a record file goes out byte for byte with
 *    its own header block, with the intermediate exchanges its kind needs;
 *    a device that ends a record with data after its header block is a
 *    failure, not a success.
 *  - Receiving with a verdict: the payload's check byte is compared, a
 *    missing one noticed, a header block that does not add up warned of, a
 *    byte out of place told from silence. A damaged record is never handed
 *    on as good.
 *  - Record files: a record's file name, reading one, and the durable write
 *    (temporary file, fsync, rename, fsync of the folder), never over an
 *    existing file unless asked.
 *  - The port lock, naming the process that holds it.
 *  - One table of outcomes: a failure's class, its exit code and its words.
 *  - Shown names: bytes from the device made safe for a terminal or a page.
 *
 * Conventions
 *
 *  1. Results. Functions that can fail return 0 on success and 1 on
 *     failure, and fill the caller's velmocore_problem with what failed
 *     (its class, exit code and message). A NULL problem is allowed: the
 *     result alone then tells.
 *  2. Text out. Functions that write text take a buffer and its size, write
 *     at most size - 1 bytes and a NUL (nothing when size is 0), and return
 *     the length the whole text has, as snprintf() does: a result >= size
 *     means the text was cut.
 *  3. Records. Records are libvelmo's velmodata. The blocks the core stores
 *     in a record's name and data come from malloc(), as libvelmo's do, and
 *     belong to the record: velmocore_record_clear() or
 *     velmo_list_free_all() releases them. Functions that fill a record
 *     release what the record held before.
 *  4. Status callbacks are libvelmo's: they are called with the record
 *     being transferred, as velmo_send() and velmo_receive() call them. The
 *     record's future field is the caller's while its callback runs.
 *  5. Threads. Every call runs on the caller's thread; the senders and
 *     receivers hold no global state, so different lines may be used from
 *     different threads at once. No C++ exception leaves the core, and it
 *     prints nothing.
 */
#ifndef VELMO_CORE_H
#define VELMO_CORE_H

#include <stddef.h>
#include <stdint.h>

#include "velmo.h"

/** Marks the functions that the core exports. */
#if defined(__GNUC__) || defined(__clang__)
#define VELMOCORE_API __attribute__((visibility("default")))
#else
#define VELMOCORE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- The table of outcomes ---------------------------------------------- */

/** What kind of outcome a call had: each class has its own exit code. */
enum {
    VELMOCORE_OK = 0,             /**< it worked: exit 0 */
    VELMOCORE_FAILED = 1,         /**< a transfer or a file failed: exit 1 */
    VELMOCORE_REFUSED = 2,        /**< the input cannot go on the line (or the command line is
                                       wrong): exit 2 */
    VELMOCORE_NO_ANSWER = 3,      /**< the device was silent for the time-out: exit 3 */
    VELMOCORE_GONE = 4,           /**< the device is missing or went away: exit 4 */
    VELMOCORE_PERMISSION = 5,     /**< the user may not open the device: exit 5 */
    VELMOCORE_BUSY = 6,           /**< another process holds the port: exit 6 */
    VELMOCORE_NOT_SERIAL = 7,     /**< the path is no serial device: exit 7 */
    VELMOCORE_CANNOT_CONNECT = 8, /**< a device on another machine cannot be reached: exit 8 */
    VELMOCORE_DROPPED = 9,        /**< the connection to such a device dropped: exit 9 */
    VELMOCORE_INTERRUPTED = 10,   /**< Ctrl-C or the caller stopped it: exit 130 */
    VELMOCORE_WARNED = 11,        /**< asked to be strict, a record was kept with a
                                       warning (its header block does not add up): exit 10 */
    VELMOCORE_CLASS_COUNT = 12
};

/** The exit code of a class (0 to 9, 130 for VELMOCORE_INTERRUPTED); 1 for a
 *  number that is no class. */
VELMOCORE_API int32_t velmocore_exit_code(int32_t failure_class);

/** A short name of a class for scripts and reports ("ok", "failed",
 *  "refused", "no-answer", "gone", "permission", "busy", "not-serial",
 *  "cannot-connect", "dropped", "interrupted", "warned"); "failed" for a number that
 *  is no class. The text is static. */
VELMOCORE_API const char* velmocore_class_name(int32_t failure_class);

/** Room for any message the core writes, with its NUL. */
#define VELMOCORE_MESSAGE_SIZE 4608

/** What failed, or what to warn of. Filled by the core; the caller owns it. */
typedef struct velmocore_problem {
    int32_t failure_class; /**< VELMOCORE_...; VELMOCORE_OK when nothing failed */
    int32_t exit_code;     /**< velmocore_exit_code(failure_class) */
    int32_t status;        /**< the libvelmo status involved, VELMO_ST_...; 0 for none */
    /** The errno value involved (EEXIST for a record file that is already
     *  there, EACCES, EBUSY, ENOENT for a port, ...); 0 for none. */
    int32_t error_number;
    /** One line for people: what happened and, after "; " or ": ", what to
     *  try ("sending 'NOTES': the peer refused the record (NAK); check
     *  ..."). Empty when nothing failed. */
    char message[VELMOCORE_MESSAGE_SIZE];
    /** A warning that came with the outcome, or empty: a record kept just
     *  before this failure may be damaged, say. */
    char warning[VELMOCORE_MESSAGE_SIZE];
} velmocore_problem;

/** The library's words for a status code ("the peer refused the record
 *  (NAK)"); static text, "unknown status" for a number that is none. */
VELMOCORE_API const char* velmocore_status_message(int32_t status);

/** Which side of a transfer this end is. */
enum { VELMOCORE_SENDING = 0, VELMOCORE_RECEIVING = 1 };

/** Fills `problem` for a failed transfer of `record` (NULL: the record is
 *  not known yet) that libvelmo ended with `status`: its words, the record
 *  shown by name, and what to try on this side. The class is
 *  VELMOCORE_INTERRUPTED for VELMO_ST_CANCELLED, else VELMOCORE_FAILED. */
VELMOCORE_API void velmocore_transfer_failure(velmocore_problem* problem, int32_t status,
                                              int32_t side, const velmodata* record);

/** Fills `problem` for a silent device: nothing came for `timeout` tenths
 *  of a second (class VELMOCORE_NO_ANSWER); the hint says what the device
 *  should be doing on the other `side`. */
VELMOCORE_API void velmocore_no_answer(velmocore_problem* problem, uint32_t timeout, int32_t side);

/** Fills `problem` (class VELMOCORE_INTERRUPTED) for a transfer of `record`
 *  that the caller stopped (Ctrl-C) on this `side`, saying what is known of
 *  it: a record whose last byte went out may have been kept by the device;
 *  a record being received was not kept. `record` NULL: stopped before
 *  anything went out or came. */
VELMOCORE_API void velmocore_interrupted(velmocore_problem* problem, int32_t side,
                                         const velmodata* record);

/** Fills `problem` for a device that went away; `how` says how ("the port
 *  was unplugged"), `hint` what to try, or NULL for the usual hint. */
VELMOCORE_API void velmocore_device_gone(velmocore_problem* problem, const char* how,
                                         const char* hint);

/* ---- Shown names ---------------------------------------------------------- */

/** Text from the device as it may be shown: printable ASCII as it is, a
 *  backslash as two backslashes, every other byte as `\xNN` (so an escape
 *  sequence `\x1b[31m` cannot colour a terminal and "A" followed by a bell
 *  is not "A"). `text` has `length` bytes. */
VELMOCORE_API size_t velmocore_visible(const char* text, size_t length, char* out, size_t size);

/** A record name as people see it: 'NAME' in quotes, visible() with a quote
 *  inside it as `\x27`; "(no name)" for NULL or "". */
VELMOCORE_API size_t velmocore_shown_name(const char* name, char* out, size_t size);

/** The kind's label ("TXT/PG", "VAL/VM", "DC@", "BUTYPEA02", "P"; "?" for
 *  an unknown format). */
VELMOCORE_API size_t velmocore_kind_label(int32_t format, int32_t datatype, char* out, size_t size);

/* ---- Checked records ------------------------------------------------------ */

/** The most bytes a text record carries: its size field holds the length
 *  plus 2 in 16 bits. */
#define VELMOCORE_MAX_TEXT 65533u
/** The largest single value: a value record carries whole numbers from 0 to
 *  this exactly. */
#define VELMOCORE_MAX_VALUE 2559
/** The most bytes of a record name. */
#define VELMOCORE_MAX_NAME 8u
/** The most bytes a record file can hold: the longest header block and the
 *  longest payload a size field announces. */
#define VELMOCORE_MAX_RECORD_FILE (49u + 65535u)

/** Whether `name` (NUL-terminated) can name a record made here: 1 to 8
 *  bytes, printable ASCII without blanks. 0 when it can; 1 with a problem
 *  of class VELMOCORE_REFUSED when not. */
VELMOCORE_API int32_t velmocore_check_name(const char* name, velmocore_problem* problem);

/** Whether `value` travels exactly as a single value: a whole number from 0
 *  to VELMOCORE_MAX_VALUE (not NaN, not infinite, not negative). */
VELMOCORE_API int32_t velmocore_check_value(double value, velmocore_problem* problem);

/** The number in `text` as a single value takes it: a decimal number with
 *  nothing around it that velmocore_check_value() accepts. 0 and `*value`
 *  set, or 1 with the refusal. */
VELMOCORE_API int32_t velmocore_parse_value(const char* text, double* value,
                                            velmocore_problem* problem);

/** Fills `record` (zero-filled, or one the core filled before) as a text
 *  record (TXT/PG) named `name` holding `size` bytes of `text`, with the
 *  header block libvelmo builds for it in rawheader and hlength (so that
 *  velmocore_record_file_bytes() gives its record file). Refused (1, VELMOCORE_REFUSED) for
 *  a name velmocore_check_name() refuses or more than VELMOCORE_MAX_TEXT
 *  bytes; VELMOCORE_FAILED when memory ran out. */
VELMOCORE_API int32_t velmocore_make_text(velmodata* record, const char* name, const uint8_t* text,
                                          size_t size, velmocore_problem* problem);

/** The same for a single value (VAL/VM, interactive), refused for a name or
 *  a value the checks above refuse. */
VELMOCORE_API int32_t velmocore_make_value(velmodata* record, const char* name, double value,
                                           velmocore_problem* problem);

/** Fills `record` with the record that `size` bytes of a record file hold
 *  (a header block, then its payload): classified and translated by
 *  libvelmo, the block kept in rawheader and hlength, crc the payload's
 *  check byte. 1 (VELMOCORE_FAILED, "not a record file: ...") when the
 *  bytes are not exactly one record. */
VELMOCORE_API int32_t velmocore_parse_record(velmodata* record, const uint8_t* bytes, size_t size,
                                             velmocore_problem* problem);

/** velmocore_parse_record() of the file at `path`; a directory, a device or
 *  a named pipe is refused as what it is, and the message names the file. */
VELMOCORE_API int32_t velmocore_read_record_file(velmodata* record, const char* path,
                                                 velmocore_problem* problem);

/** Whether `record` may be sent: 1 (VELMOCORE_REFUSED) for an END record
 *  (a send ends with one of its own), a record of no known kind, a name or
 *  a text the line cannot carry, or a single value that is not whole. */
VELMOCORE_API int32_t velmocore_check_sendable(const velmodata* record, velmocore_problem* problem);

/** Releases the name, password and data blocks of `record` and zero-fills
 *  it; the record itself stays the caller's. NULL does nothing. */
VELMOCORE_API void velmocore_record_clear(velmodata* record);

/* ---- Record files --------------------------------------------------------- */

/** The file name of a record: the name with bytes other than letters,
 *  digits, '-' and '_' as %XX (and a '-' at the start too), a dot, the
 *  kind's extension ("HELLO.txt", "A%2FB.txt", "%2Drf.txt"); "%00.mem" for
 *  a record without a name. It never leaves its folder nor starts with '-'
 *  or '.'. */
VELMOCORE_API size_t velmocore_file_name(const velmodata* record, char* out, size_t size);

/** Makes the folder `dir` with its parents when it is missing (as mkdir
 *  -p) and checks that records can be written into it. */
VELMOCORE_API int32_t velmocore_prepare_directory(const char* dir, velmocore_problem* problem);

/** Writes `record` as a record file into `dir` under velmocore_file_name(),
 *  durably: a temporary file beside it, fsync, rename, fsync of the folder,
 *  so that no partial file is ever left. An existing file is replaced only
 *  with `overwrite` non-zero. The path written goes into `path` (may be NULL
 *  with `path_size` 0). */
VELMOCORE_API int32_t velmocore_write_record_file(const char* dir, const velmodata* record,
                                                  int32_t overwrite, char* path, size_t path_size,
                                                  velmocore_problem* problem);

/** What a record file of `record` holds (its header block, then its
 *  payload): the bytes are copied to `out` when `size` allows; returns their
 *  number. */
VELMOCORE_API size_t velmocore_record_file_bytes(const velmodata* record, uint8_t* out,
                                                 size_t size);

/* ---- The port lock -------------------------------------------------------- */

/** Takes the lock on the serial port `path` for this process: opened
 *  without waiting for a carrier, checked to be a terminal, and locked
 *  without waiting. Returns the lock's descriptor (>= 0), which holds it
 *  until velmocore_unlock(); -1 with the problem (VELMOCORE_BUSY naming the
 *  holder's pid and program, VELMOCORE_GONE, VELMOCORE_PERMISSION,
 *  VELMOCORE_NOT_SERIAL, ...) when it cannot be had. */
VELMOCORE_API int32_t velmocore_lock(const char* path, velmocore_problem* problem);

/** Gives the lock back; -1 does nothing. */
VELMOCORE_API void velmocore_unlock(int32_t lock);

/* ---- Sending -------------------------------------------------------------- */

/** One sending end of a line: what it keeps from record to record. */
typedef struct velmocore_sender velmocore_sender;

/** A sender for the line `fd` whose reads wait `timeout` tenths of a second
 *  (its velmo_open() time-out); `device` names it in messages (may be NULL).
 *  NULL when memory ran out. */
VELMOCORE_API velmocore_sender* velmocore_sender_new(int32_t fd, uint32_t timeout,
                                                     const char* device);
/** Frees a sender (NULL does nothing); the line stays open, the caller's. */
VELMOCORE_API void velmocore_sender_free(velmocore_sender* sender);

/** Opens the exchange to send: normal mode, or interactive with
 *  `interactive` non-zero (as single values need). */
VELMOCORE_API int32_t velmocore_send_opening(velmocore_sender* sender, int32_t interactive,
                                             velmocore_problem* problem);

/** Sends `record` after velmocore_check_sendable(): a record with a header
 *  block of its own (hlength > 0, as read from a record file) byte for byte
 *  as it is, with the intermediate exchanges of its kind; a record without
 *  one with the block libvelmo builds. `callback` follows every byte and
 *  answers the device's question whether to replace its own record.
 *  0 when the device took the record (`*kept_own` 0) or kept its own after
 *  the callback declined (`*kept_own` 1; `kept_own` may be NULL). A device
 *  that ends a record with data after its header block fails it. */
VELMOCORE_API int32_t velmocore_send_record(velmocore_sender* sender, velmodata* record,
                                            velmo_status_callback callback, int32_t* kept_own,
                                            velmocore_problem* problem);

/** Sends the END record that closes the exchange. `callback` follows it
 *  with an END record of the core's, whose future is NULL. */
VELMOCORE_API int32_t velmocore_send_end(velmocore_sender* sender, velmo_status_callback callback,
                                         velmocore_problem* problem);

/* ---- Receiving ------------------------------------------------------------ */

/** One receiving end of a line: what it keeps from record to record. */
typedef struct velmocore_receiver velmocore_receiver;

/** A receiver for the line `fd`, as velmocore_sender_new() makes a sender. */
VELMOCORE_API velmocore_receiver* velmocore_receiver_new(int32_t fd, uint32_t timeout,
                                                         const char* device);
/** Frees a receiver (NULL does nothing); the line stays open, the caller's. */
VELMOCORE_API void velmocore_receiver_free(velmocore_receiver* receiver);

/** Reads the opening byte and answers it: SYN opens normal mode; NAK (a
 *  device) and ACK (another host sending values) open interactive mode.
 *  `*interactive` gets the mode (may be NULL). */
VELMOCORE_API int32_t velmocore_receive_opening(velmocore_receiver* receiver, int32_t* interactive,
                                                velmocore_problem* problem);

/** What the receiver found about a record that came. */
enum {
    VELMOCORE_CHECK_OK = 0,      /**< its check byte matches its payload */
    VELMOCORE_CHECK_NONE = 1,    /**< it has no payload, so no check byte */
    VELMOCORE_CHECK_DAMAGED = 2, /**< its check byte does not match, or none came */
};

/** The verdict on a received record, filled by velmocore_receive_record(). */
typedef struct velmocore_verdict {
    int32_t check; /**< VELMOCORE_CHECK_... */
    /** 1 when the record may be kept and handed on as good; 0 when it is
     *  damaged: `problem` then says so, and it must not be kept. */
    int32_t keep;
    /** 0 when its 49-byte header block does not add up to its check byte:
     *  kept (a device's block may lack that byte), with `warning` set. */
    int32_t header_adds_up;
    /** "ok", "none" or "damaged", as scripts read the check. */
    char check_word[8];
    /** A warning to show with a record that is kept, or empty. */
    char warning[VELMOCORE_MESSAGE_SIZE];
} velmocore_verdict;

/** Receives the next record into `record` (zero-filled, or one received
 *  into before) in the mode the opening set, with the verdict on it. The
 *  payload's check byte is read and answered here: ACK when the record is
 *  whole, '+' when it is damaged (its check byte wrong or missing, a byte
 *  of an exchange inside its payload missing), so that the sender learns
 *  of the refusal; a sender stops at it, and the exchange is over. 0 when
 *  a record came: the END record that ends the exchange too (format
 *  VELMO_FMT_END). Whether it may be kept is `verdict->keep`; a record
 *  that may not be kept also fills `problem` (VELMOCORE_FAILED) with why.
 *  1 when no record came: silence (VELMOCORE_NO_ANSWER), a byte out of
 *  place, a refusal of the library, the callback's stop
 *  (VELMOCORE_INTERRUPTED); `problem->warning` may then say that the record
 *  kept before may be damaged. Call velmocore_receiver_kept() after keeping
 *  a record, so that such a warning can name it. */
VELMOCORE_API int32_t velmocore_receive_record(velmocore_receiver* receiver, velmodata* record,
                                               velmo_status_callback callback,
                                               velmocore_verdict* verdict,
                                               velmocore_problem* problem);

/** The verdict on the header block of a received `record`, as scripts read
 *  it: "ok" when its 49-byte block adds up to its check byte, "none" for a
 *  39-byte block (which carries no check byte), "mismatch" when it does not
 *  add up (the record is kept with a warning: a device's block may leave
 *  that byte out). */
VELMOCORE_API size_t velmocore_header_check(const velmodata* record, char* out, size_t size);

/** Tells the receiver that `record` was kept (written, handed on). */
VELMOCORE_API void velmocore_receiver_kept(velmocore_receiver* receiver, const velmodata* record);

#ifdef __cplusplus
}
#endif

#endif /* VELMO_CORE_H */
