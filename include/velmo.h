/* SPDX-License-Identifier: MIT */
/**
 * @file velmo.h
 * @brief Exchange typed data records with a peer device over a serial line.
 *
 * libvelmo talks to a peer device over a serial line at 9600 baud, 8 data
 * bits, no parity, 2 stop bits. A record travels as a start mark and a header
 * block of 49 or 39 bytes (kind, name, size), followed for most kinds by a
 * second start mark, the payload and an 8-bit check byte; the other end
 * answers with single bytes.
 *
 * Conventions
 *
 *  1. Calling order. Open the line with velmo_open(), run one handshake for
 *     the direction of the transfer (velmo_handshake_send() or
 *     velmo_handshake_receive()), send or receive records one after another
 *     (velmo_send(), velmo_receive()), then velmo_close(). The library keeps
 *     no record of this order and does not enforce it.
 *
 *  2. Results. Operations that can fail return 0 on success and 1 on failure;
 *     the reason is a VELMO_ST_... code in the record's status field.
 *     velmo_open() returns a descriptor or -1 with errno set.
 *     velmo_data_get_double_value() returns -1.0 for a record of the wrong
 *     kind. Nothing is printed or logged, and no C++ exception ever leaves the
 *     library.
 *
 *  3. Ownership. The application owns the line descriptor and the records.
 *     A record's name, password and data blocks belong to the record. Blocks
 *     that the library stores in name and data come from malloc()/calloc(),
 *     so velmo_list_free_all() or the application releases them with free().
 *     When the library stores a new block in name or data it does not release
 *     the block that was there before: release or keep it yourself first.
 *     When such an allocation fails, the field is set to NULL.
 *
 *  4. Fields. An operation changes only the fields it names; every other
 *     field keeps its value. Start a record zero-filled (calloc()).
 *
 *  5. Status callback. The transfer operations call it synchronously, once
 *     per byte after the byte was transferred (transmitted is that byte's
 *     0-based index, status the phase, hlength or length the total) and once
 *     more after each completed byte loop (its result then ignored). A
 *     non-zero result cancels: status becomes VELMO_ST_CANCELLED and the
 *     operation returns 1. At VELMO_ST_CONFIRM the meaning is reversed:
 *     non-zero confirms, zero declines. It must not be NULL.
 *
 *  6. A callback may steer the rest of a transfer. The send loops read
 *     transmitted, hlength, rawheader, data, length and crc afresh from the
 *     record after every callback, and the receive loop reads transmitted,
 *     length, format and datatype afresh, so a callback that changes them
 *     changes the bytes that follow. This is how a record whose header block
 *     velmo_hdr_generate() cannot build is sent: the library starts a block
 *     with the record's first byte, and after byte 0 the callback puts the
 *     record's own block, hlength, payload, length and check byte in place
 *     (velmo.hpp's velmo::Line::send_block() does exactly that). The
 *     receiver of a "DC@" record, and of a short 'P' block whose byte 1 is
 *     'Z', makes intermediate exchanges inside the payload (see
 *     velmo_receive()); velmo_send() does not make them, since it never
 *     builds such blocks itself. The callback that sends one does: after
 *     payload bytes 1024 and 2048 of a "DC@" record, and after payload byte
 *     189 of such a 'P' block, it writes one byte (any byte; the receiver
 *     discards it), reads the receiver's ACK with the line's time-out,
 *     writes one more byte and returns 0 (non-zero when no ACK came, which
 *     stops the send). velmo::Line::send_block() does that as well.
 *
 *  7. Threads. There are none and there is no global state. Every call runs
 *     on the caller's thread and blocks on the descriptor; read time-outs come
 *     from the line settings that velmo_open() makes. Different records and
 *     lines may be used from different threads at once.
 *
 *  8. Signals. A read blocked on the line ends as soon as a signal is caught
 *     whose handler was installed without SA_RESTART: the read fails with
 *     EINTR, and the operation ends with VELMO_ST_IO_ERROR as for a byte
 *     that did not come (a byte loop's status callback is not called for
 *     it). This is how an application cancels a transfer that waits for the
 *     peer, from a Ctrl-C handler for instance: it sets a flag there and
 *     tells the interruption from a silent peer by that flag. With
 *     SA_RESTART the read resumes, and waits for a byte its whole time-out
 *     again; a transfer then goes on unchanged however many signals it is
 *     given. Signals delivered to another thread leave the transfer alone.
 *
 *  9. NULL. A NULL record makes every operation return at once: 1 with no
 *     status where the result is 0 or 1, -1.0 from
 *     velmo_data_get_double_value(), nothing where there is no result. Each
 *     function gives its other NULL rules.
 */
#ifndef VELMO_H
#define VELMO_H

#include <stdint.h>

/**
 * The version of this header and of the library it belongs to. The major
 * version is that of the SONAME (libvelmo.so.0): within one major version the
 * binary interface stays the same.
 */
#define VELMO_VERSION_MAJOR 0
#define VELMO_VERSION_MINOR 1        /**< see VELMO_VERSION_MAJOR */
#define VELMO_VERSION_PATCH 0        /**< see VELMO_VERSION_MAJOR */
#define VELMO_VERSION_STRING "0.1.0" /**< "MAJOR.MINOR.PATCH" */

/** How long one byte takes on the line, in nanoseconds: 11 bits (a start
 *  bit, 8 data bits, 2 stop bits) at 9600 baud. */
#define VELMO_LINE_BYTE_NS 1145833

/** Marks the functions that the library exports. */
#if defined(__GNUC__) || defined(__clang__)
#define VELMO_API __attribute__((visibility("default")))
#else
#define VELMO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Status codes, left in velmodata.status. Each comment is the status's
 * meaning in the words velmo.hpp's velmo::message() gives it.
 */
enum {
    /** the header block went out; waiting for the peer's answer */
    VELMO_ST_HEADER_SENT = 1,
    /** sending the header block */
    VELMO_ST_SENDING_HEADER = 2,
    /** sending the payload */
    VELMO_ST_SENDING_DATA = 3,
    /** a header block was received and is being translated */
    VELMO_ST_HEADER_RECEIVED = 4,
    /** receiving the header block */
    VELMO_ST_RECEIVING_HEADER = 5,
    /** receiving the payload */
    VELMO_ST_RECEIVING_DATA = 6,
    /** a byte that was due did not arrive or failed to go out, or a start mark was wrong */
    VELMO_ST_IO_ERROR = 7,
    /** the peer's handshake byte was not one of those expected */
    VELMO_ST_HANDSHAKE_FAILED = 8,
    /** the peer refused the record (NAK) */
    VELMO_ST_REFUSED = 9,
    /** the peer's memory is full ('$'), or a payload or name could not be allocated */
    VELMO_ST_NO_MEMORY = 10,
    /** the peer reported an error ('+'), or did not accept the check byte */
    VELMO_ST_DATA_ERROR = 11,
    /** the peer sent an answer that the exchange does not allow */
    VELMO_ST_PROTOCOL_ERROR = 12,
    /** this format, datatype or mode is not handled */
    VELMO_ST_UNSUPPORTED = 13,
    /** the peer asks for confirmation ('!'); the status callback decides */
    VELMO_ST_CONFIRM = 14,
    /** the status callback stopped the transfer, or a confirmation was declined */
    VELMO_ST_CANCELLED = 15,
    /** the record transfer completed */
    VELMO_ST_DONE = 16
};

/**
 * Every status code with a short sentence on it for people to read, one row
 * X(code, message) per code. velmo_status_name() and velmo_status_message()
 * expand it; the C++ layer takes its texts from them.
 */
#define VELMO_STATUS_MESSAGES(X)                                                                   \
    X(VELMO_ST_HEADER_SENT, "the header block went out; waiting for the peer's answer")            \
    X(VELMO_ST_SENDING_HEADER, "sending the header block")                                         \
    X(VELMO_ST_SENDING_DATA, "sending the payload")                                                \
    X(VELMO_ST_HEADER_RECEIVED, "a header block was received and is being translated")             \
    X(VELMO_ST_RECEIVING_HEADER, "receiving the header block")                                     \
    X(VELMO_ST_RECEIVING_DATA, "receiving the payload")                                            \
    X(VELMO_ST_IO_ERROR,                                                                           \
      "a byte that was due did not arrive or failed to go out, or a start mark was wrong")         \
    X(VELMO_ST_HANDSHAKE_FAILED, "the peer's handshake byte was not one of those expected")        \
    X(VELMO_ST_REFUSED, "the peer refused the record (NAK)")                                       \
    X(VELMO_ST_NO_MEMORY,                                                                          \
      "the peer's memory is full ('$'), or a payload or name could not be allocated")              \
    X(VELMO_ST_DATA_ERROR, "the peer reported an error ('+'), or did not accept the check byte")   \
    X(VELMO_ST_PROTOCOL_ERROR, "the peer sent an answer that the exchange does not allow")         \
    X(VELMO_ST_UNSUPPORTED, "this format, datatype or mode is not handled")                        \
    X(VELMO_ST_CONFIRM, "the peer asks for confirmation ('!'); the status callback decides")       \
    X(VELMO_ST_CANCELLED,                                                                          \
      "the status callback stopped the transfer, or a confirmation was declined")                  \
    X(VELMO_ST_DONE, "the record transfer completed")

/**
 * How the lookups below are defined: they live in this header and export
 * nothing. In C they are static inline; in C++ inline with one definition in
 * the program, and constexpr, so that the C++ layer's names and messages are
 * constants too.
 */
#if defined(__cplusplus) && __cplusplus >= 201402L
#define VELMO_INLINE constexpr
#elif defined(__cplusplus)
#define VELMO_INLINE inline
#else
#define VELMO_INLINE static inline
#endif

/**
 * The constant's name of a status code ("VELMO_ST_DONE"); "none" for 0, the
 * status of a record no transfer has used; "unknown" for any other code.
 */
VELMO_INLINE const char* velmo_status_name(int32_t status) {
    switch (status) {
/** @cond */
#define VELMO_STATUS_NAME_CASE_(code, message)                                                     \
    case code:                                                                                     \
        return #code;
        VELMO_STATUS_MESSAGES(VELMO_STATUS_NAME_CASE_)
#undef VELMO_STATUS_NAME_CASE_
        /** @endcond */
    case 0:
        return "none";
    default:
        return "unknown";
    }
}

/**
 * A short sentence on a status code, for a person to read ("the record
 * transfer completed").
 */
VELMO_INLINE const char* velmo_status_message(int32_t status) {
    switch (status) {
/** @cond */
#define VELMO_STATUS_MESSAGE_CASE_(code, message)                                                  \
    case code:                                                                                     \
        return message;
        VELMO_STATUS_MESSAGES(VELMO_STATUS_MESSAGE_CASE_)
#undef VELMO_STATUS_MESSAGE_CASE_
        /** @endcond */
    case 0:
        return "no transfer has set a status yet";
    default:
        return "unknown status code";
    }
}

/** Format codes, in velmodata.format: the kind of record. */
enum {
    VELMO_FMT_MEM = 1, /**< memory backup ("MEM", or "BUTYPEA02") */
    VELMO_FMT_DD = 2,  /**< screen capture, "DD@" (10000 bytes) */
    VELMO_FMT_DC = 3,  /**< colour screen capture, "DC@" (3075 bytes) */
    VELMO_FMT_FNC = 4, /**< function, "FNC" */
    VELMO_FMT_IMG = 5, /**< image, "IMG" */
    VELMO_FMT_TXT = 6, /**< text or program, "TXT", or the short 'P' block */
    VELMO_FMT_REQ = 7, /**< request, "REQ" */
    VELMO_FMT_VAL = 8, /**< single value, "VAL" */
    VELMO_FMT_END = 9, /**< end of the exchange, "END" */
    VELMO_FMT_EN = 10  /**< short block beginning "EN" */
};

/** Datatype codes, in velmodata.datatype. */
enum {
    VELMO_DT_BU = 1,
    VELMO_DT_FT = 2,
    VELMO_DT_GF = 3,
    VELMO_DT_GM = 4,
    VELMO_DT_LT = 5,
    VELMO_DT_MT = 6,
    VELMO_DT_PC = 7,
    VELMO_DT_PG = 8,
    VELMO_DT_RF = 9,
    VELMO_DT_RR = 10,
    VELMO_DT_SE = 11,
    VELMO_DT_TR = 12,
    VELMO_DT_VM = 13,
    VELMO_DT_WD = 14,
    VELMO_DT_BUTYPEA02 = 15, /**< memory backup block "BUTYPEA02" */
    VELMO_DT_P = 16          /**< short 'P' block */
};

/**
 * The transfer record: what is sent or was received, the header block as it
 * travels, and the progress and outcome of a transfer.
 */
typedef struct velmodata {
    int32_t format;        /**< VELMO_FMT_... code */
    char* name;            /**< record name, owned, may be NULL; 8 characters travel */
    uint32_t length;       /**< payload length in bytes */
    uint8_t* data;         /**< payload of length bytes, owned, may be NULL */
    char* password;        /**< carried for callers, owned, may be NULL; never used */
    int32_t interactive;   /**< 1 in interactive mode, else 0 */
    int32_t datatype;      /**< VELMO_DT_... code */
    uint8_t crc;           /**< payload check byte: computed to send, stored as received */
    int32_t transmitted;   /**< 0-based index of the byte just transferred */
    int32_t status;        /**< VELMO_ST_... code */
    int32_t unstackable;   /**< set to 1 by header translation for some formats */
    int32_t hlength;       /**< header block length, without its start mark */
    uint8_t rawheader[50]; /**< the header block as built or as received */
    void* next;            /**< next record of a chain, may be NULL */
    void* future;          /**< reserved; never read or written */
} velmodata;

/**
 * Status callback: receives the record a transfer works on. Non-zero cancels
 * the transfer, except at VELMO_ST_CONFIRM, where non-zero confirms
 * (conventions 5 and 6).
 */
typedef int32_t (*velmo_status_callback)(velmodata* data);

/* ---- Serial line ------------------------------------------------------ */

/**
 * Open a serial device and put it into the raw mode the protocol needs:
 * 9600 baud, 8 data bits, no parity, 2 stop bits, receiver on, modem lines
 * ignored, no flow control, no input or output processing. Input already
 * waiting on the line is discarded. If the settings cannot be applied (the
 * node is not a terminal), the descriptor is closed again.
 *
 * @param[in] devfile  path of the device node; it is not created. NULL gives
 *                     -1 with errno EINVAL.
 * @param[in] timeout  read time-out in tenths of a second, 0 to 255. 0 makes
 *                     every read wait until a byte arrives; 1 to 255 makes a
 *                     read give up after that long without a byte. A caught
 *                     signal whose handler has no SA_RESTART ends a waiting
 *                     read at once (convention 8).
 * @return the open descriptor, owned by the caller and closed with
 *         velmo_close(); or -1 with errno set.
 * @since 0.1
 */
VELMO_API int32_t velmo_open(const char* devfile, uint32_t timeout);

/**
 * Close a descriptor from velmo_open(). The terminal settings are not restored.
 *
 * @param[in] fd  the descriptor; it is invalid afterwards.
 * @since 0.1
 */
VELMO_API void velmo_close(int32_t fd);

/**
 * Block until every byte written to fd has been transmitted (tcdrain).
 *
 * @param[in] fd  an open line.
 * @since 0.1
 */
VELMO_API void _velmo_sync(int32_t fd);

/* ---- Handshake -------------------------------------------------------- */

/**
 * Open an exchange as the sending side: write SYN (ACK when
 * data->interactive is 1) and read the peer's answer. Reads interactive;
 * writes status on failure only.
 *
 * @param[in]     fd    an open line.
 * @param[in,out] data  the record that chooses the mode and takes the status.
 * @return 0 when the peer answered DC3 (or ACK in interactive mode); 1 with
 *         status VELMO_ST_IO_ERROR when no answer came within the time-out,
 *         VELMO_ST_HANDSHAKE_FAILED for any other answer; 1 with no status
 *         for a NULL record.
 * @since 0.1
 */
VELMO_API int32_t velmo_handshake_send(int32_t fd, velmodata* data);

/**
 * Open an exchange as the receiving side: read the peer's opening byte and
 * answer DC3. NAK opens interactive mode, SYN normal mode. Writes interactive
 * on success (1 or 0), status on failure only.
 *
 * @param[in]  fd    an open line.
 * @param[out] data  the record that takes the mode or the status.
 * @return 0 on success; 1 with status VELMO_ST_IO_ERROR when no byte came,
 *         VELMO_ST_HANDSHAKE_FAILED for any other byte (nothing is then
 *         written); 1 with no status for a NULL record.
 * @since 0.1
 */
VELMO_API int32_t velmo_handshake_receive(int32_t fd, velmodata* data);

/* ---- Record send ------------------------------------------------------ */

/**
 * Build the header block with velmo_hdr_generate() and send it: the start
 * mark, then the block byte by byte with a callback after each, then a drain.
 * Reads format, datatype, name, length, data. Writes rawheader, hlength,
 * status (VELMO_ST_SENDING_HEADER while sending), transmitted (0 afterwards).
 *
 * @param[in]     fd               an open line.
 * @param[in,out] data             the record whose block is sent.
 * @param[in]     status_callback  called after every byte and once more at
 *                                 the end; not NULL.
 * @return 0 when the whole block went out; 1 with status VELMO_ST_CANCELLED
 *         when the callback stopped it, VELMO_ST_IO_ERROR when a byte failed
 *         to go out; 1 with no status for a NULL record.
 * @since 0.1
 */
VELMO_API int32_t velmo_send_header(int32_t fd, velmodata* data,
                                    velmo_status_callback status_callback);

/**
 * Send one record: compute its check byte into crc, send the header block,
 * act on the peer's answer (asking the callback at VELMO_ST_CONFIRM when the
 * peer asks for confirmation), then send the start mark, the payload (draining
 * after bytes 0, 13, 26, ...) and the check byte, and read the final answer.
 *
 * The caller fills format, datatype, name, length and data; data holds length
 * bytes (a memory record at least 2096). Writes crc, rawheader, hlength,
 * transmitted, status. Nothing is allocated or released. No intermediate
 * exchange is made inside the payload: a block that needs them is sent
 * through the callback, which makes them (convention 6).
 *
 * @param[in]     fd               an open line.
 * @param[in,out] data             the record to send.
 * @param[in]     status_callback  called after every byte, once more after
 *                                 each byte loop, and at VELMO_ST_CONFIRM;
 *                                 not NULL.
 * @return 0 with status VELMO_ST_DONE when the peer accepted the record (or
 *         ended it after the header with 0x00); otherwise 1 with status
 *         VELMO_ST_REFUSED (NAK), VELMO_ST_NO_MEMORY ('$'), VELMO_ST_DATA_ERROR
 *         ('+', or no ACK for the check byte), VELMO_ST_PROTOCOL_ERROR (an
 *         answer the exchange does not allow), VELMO_ST_CANCELLED (the
 *         callback stopped it, or declined a confirmation the peer then
 *         acknowledged), VELMO_ST_IO_ERROR (no answer, or a byte failed to go
 *         out), VELMO_ST_UNSUPPORTED (data is NULL but length is not 0;
 *         nothing is written); 1 with no status for a NULL record.
 * @since 0.1
 */
VELMO_API int32_t velmo_send(int32_t fd, velmodata* data, velmo_status_callback status_callback);

/* ---- Record receive --------------------------------------------------- */

/**
 * Receive a header block: the start mark, then the block byte by byte with a
 * callback after each. The block is classified with velmo_hdr_get_format()
 * once nine bytes are in, which fixes its length; until then the callback
 * sees hlength 100. Writes rawheader, hlength, format, datatype (as
 * classification sets them), status (VELMO_ST_RECEIVING_HEADER), transmitted
 * (0 afterwards).
 *
 * @param[in]     fd               an open line.
 * @param[in,out] data             the record that takes the block.
 * @param[in]     status_callback  called after every byte and once more at
 *                                 the end; not NULL.
 * @return 0 when a whole block was received; 1 with status VELMO_ST_IO_ERROR
 *         for a wrong start mark or a byte that did not arrive in time,
 *         VELMO_ST_CANCELLED when the callback stopped it; 1 with no status
 *         for a NULL record.
 * @since 0.1
 */
VELMO_API int32_t velmo_receive_header(int32_t fd, velmodata* data,
                                       velmo_status_callback status_callback);

/**
 * Receive one record: the header block, its translation, the answer to the
 * peer, then the start mark, the payload (with the intermediate exchanges
 * that "DC@" records and 'P' blocks with byte 1 'Z' need) and the check byte,
 * answered with ACK. The check byte is stored in crc as it came, not compared.
 *
 * Writes every field that velmo_receive_header() and velmo_hdr_translate()
 * write, data, crc, transmitted and status. The new name and data blocks come
 * from calloc() and belong to the record (released with
 * velmo_list_free_all() or free()); the blocks that were there before are not
 * released.
 *
 * @param[in]     fd               an open line.
 * @param[in,out] data             the record that takes what arrives.
 * @param[in]     status_callback  called after every byte and once more after
 *                                 each byte loop; not NULL.
 * @return 0 with status VELMO_ST_DONE when a record was received, or when a
 *         request or an empty record ended the exchange; otherwise 1 with
 *         status VELMO_ST_IO_ERROR (a byte did not arrive in time, or a wrong
 *         start mark), VELMO_ST_UNSUPPORTED (a value block of datatype MT),
 *         VELMO_ST_NO_MEMORY (the payload could not be allocated, or its
 *         length is above 65535; data is then NULL), VELMO_ST_CANCELLED (the
 *         callback stopped it; the partly filled payload stays in data);
 *         1 with no status for a NULL record.
 * @since 0.1
 */
VELMO_API int32_t velmo_receive(int32_t fd, velmodata* data, velmo_status_callback status_callback);

/* ---- Header block ----------------------------------------------------- */

/**
 * Build the 49-byte header block of the record in rawheader (unused bytes
 * 0xFF, byte 48 the check byte) and set hlength to 49. Text (VELMO_FMT_TXT),
 * value (VELMO_FMT_VAL), end (VELMO_FMT_END) and memory (VELMO_FMT_MEM, copied
 * from payload bytes 2048 to 2095) blocks have a layout; a NULL name counts as
 * the empty name.
 *
 * Reads format, datatype, name, length, data. Writes rawheader, hlength, and
 * status VELMO_ST_UNSUPPORTED for a format without a layout, for a value
 * block whose datatype is not VELMO_DT_VM, and for a memory record whose
 * payload is NULL or shorter than 2096 bytes; status is otherwise untouched.
 *
 * @param[in,out] data  the record whose block is built; NULL does nothing.
 * @since 0.1
 */
VELMO_API void velmo_hdr_generate(velmodata* data);

/**
 * Classify a header block from its first nine bytes in rawheader. Writes
 * format and datatype where a tag matches (unmatched fields keep their value)
 * and hlength (49, or 39 for the short kinds).
 *
 * @param[in,out] data  the record that holds the block; NULL does nothing.
 * @since 0.1
 */
VELMO_API void velmo_hdr_get_format(velmodata* data);

/**
 * Translate a classified header block into the payload length and the name.
 *
 * Reads format, datatype, rawheader. Writes length (a size field below 2
 * wraps to a length near 4 GiB), unstackable (1 for memory, screen, request
 * and end records) and name. The name is a new calloc() block of up to 10
 * characters that belongs to the record (released with velmo_list_free_all()
 * or free()); the previous block is not released. If the name cannot be
 * allocated, name is NULL and status VELMO_ST_NO_MEMORY.
 *
 * @param[in,out] data  the record that holds the classified block; NULL does
 *                      nothing.
 * @since 0.1
 */
VELMO_API void velmo_hdr_translate(velmodata* data);

/* ---- Single-value payload --------------------------------------------- */

/**
 * Pack one number into the 14-byte payload of an interactive value record
 * (format VELMO_FMT_VAL, datatype VELMO_DT_VM, interactive 1): byte 4 holds
 * the tens, the upper half of byte 5 the units; a fraction is dropped.
 *
 * Writes data and length 14. The data block is a new calloc() block of 15
 * bytes that belongs to the record (released with velmo_list_free_all() or
 * free()); the previous block is not released. If the block cannot be
 * allocated, data is NULL and nothing else changes. A record of another kind
 * or mode gets status VELMO_ST_UNSUPPORTED and a new zeroed one-byte data
 * block, length unchanged; a NULL insert_data gets status
 * VELMO_ST_UNSUPPORTED and nothing else.
 *
 * @param[in,out] data         the value record whose payload is packed; NULL
 *                             does nothing.
 * @param[in]     insert_data  the value. Negative values and NaN pack as 0.
 * @since 0.1
 */
VELMO_API void velmo_data_generate(velmodata* data, const double* insert_data);

/**
 * Read the number out of a received single-value payload: byte 4 times 10
 * plus the upper half of byte 5, so whole values 0 to 2559 read back exactly.
 * Reads datatype, interactive, length, data; changes nothing.
 *
 * @param[in] data  the value record; NULL gives -1.0.
 * @return the value, or -1.0 when the record is not an interactive
 *         VELMO_DT_VM record or its payload is NULL or shorter than 6 bytes.
 * @since 0.1
 */
VELMO_API double velmo_data_get_double_value(const velmodata* data);

/* ---- Record chains ---------------------------------------------------- */

/**
 * Append data to the chain that starts at list: the last record's next
 * becomes data. No copy is made, and data's own next is kept, so appending
 * the head of a chain appends the whole chain.
 *
 * @param[in,out] list  the first record of the chain; NULL does nothing.
 * @param[in]     data  the record to append; the chain links it from now on.
 * @since 0.1
 */
VELMO_API void velmo_list_append(velmodata* list, velmodata* data);

/**
 * Release a chain: for each record from list on, free() its name, password
 * and data, then the record itself. Every record must come from
 * malloc()/calloc().
 *
 * @param[in] list  the first record of the chain; NULL does nothing. Every
 *                  record of the chain is invalid afterwards.
 * @since 0.1
 */
VELMO_API void velmo_list_free_all(velmodata* list);

/**
 * The ready-made status callback: never cancels, declines every confirmation.
 *
 * @param[in] data  the record of the transfer; not read.
 * @return 0.
 * @since 0.1
 */
VELMO_API int32_t velmo_empty_status_callback(velmodata* data);

#ifdef __cplusplus
}
#endif

#endif /* VELMO_H */
