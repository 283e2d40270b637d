// The instrument link: TCP connections to networked oscilloscopes, over which
// commands go out and replies come back as framed blocks.
//
// A connection is a value, a link_record: its socket, its settings and its
// last failure. Every operation takes the record it works on, returns 0 on
// success and -1 on failure, and leaves the failure in the record (see
// link_failure); given no record (nullptr) it returns -1 and does nothing. An operation called when
// the connection is not in the state it needs returns -1 at once.
//
// link_state is the process's own record, and the five operations without a
// record (link_connect, link_send, link_read, link_reconnect,
// link_disconnect) work on it. It is set up for the identification query:
// each failure raises a notice where it is detected (see set_notice_sink),
// and a failed read reopens the connection before its notice. Records of
// one's own raise no notice and do not reopen.
#pragma once

#include <atomic>
#include <cstdint>

#include "failure.h"
#include "wire/wire.h"

/// Port on which the instrument listens.
constexpr std::uint16_t INSTRUMENT_PORT = 1861;

/// Flag bits of a block header.
constexpr std::uint8_t BLOCK_DATA = wire::FLAG_DATA;  // always set: the block carries data
constexpr std::uint8_t BLOCK_END = wire::FLAG_END;    // set on the block that ends a message

/// The 8-byte header ahead of every data block, in both directions, exactly
/// as it lies on the wire (wire/wire.h).
using block_header = wire::header;

constexpr int LINK_ADDRESS_BYTES = 256;
constexpr int LINK_COMMAND_BYTES = 8192;
constexpr int LINK_FAILURE_TEXT_BYTES = 512;

// The failures, each with its notice (link_failure_text() and
// link_failure_caption()), are in failure.h.

/// Sees every block that passes: whether it was sent, its flags, its length
/// and up to the first 16 bytes of its data.
using link_trace_hook = void (*)(void* context, int sent, std::uint8_t flags, std::int32_t length,
                                 const char* first_bytes, int first_count);

/// Ends the waits of a record from another thread, or from a signal handler
/// (link_cancel_request). A record that has one (its `canceller`) keeps its
/// socket here while it has one.
struct link_canceller {
    std::atomic<int> requested{0};
    std::atomic<std::intptr_t> socket{-1};
    // Held while the socket is changed or shut down, so that a request
    // never shuts down a descriptor that has been closed (and perhaps
    // handed to someone else meanwhile).
    std::atomic<int> busy{0};
};

/// How the latest connection attempt that was not made ended.
enum class link_attempt : int { none, no_answer, refused, unreachable };

/// One connection to one instrument. Make one with its defaults
/// (`link_record connection;`), change its settings, then link_connect it.
struct link_record {
    std::intptr_t socket_handle = -1;  // socket of the open connection or latest attempt
    // 1 once the sockets environment has started (at once where the system
    // needs no start: the record is the same on every platform).
    int winsock_started = 0;
    int connected = 0;                             // 1 while a connection is open
    char server_address[LINK_ADDRESS_BYTES] = "";  // address of the latest link_connect
    char last_command[LINK_COMMAND_BYTES] = "";    // text of the latest command sent
    double timeout_seconds = 3;                    // connection wait and each reply wait
    // Settings.
    int show_notices = 0;               // raise each failure's notice
    int reopen_after_read_failure = 0;  // a failed read reopens (else closes) the connection
    int refusal_ends_wait = 1;          // a refusal fails at once on every platform
    int host_names = 1;      // take host names, IPv6 and ports (0: a dotted IPv4 address alone)
    int strict_headers = 1;  // a header with a negative length or without the data flag
                             // fails the read (0: a length of 0 or less ends the reply)
    // A read that times out before the first byte of its reply leaves the
    // connection open, so that a later read can still take that reply
    // (0: it is reopened or closed as every failed read).
    int silence_keeps_connection = 0;
    link_trace_hook trace = nullptr;  // sees every block sent and received
    void* trace_context = nullptr;
    link_canceller* canceller = nullptr;  // ends its waits on request; outlives their use
    // The last failure: none after an operation that succeeded, apart from
    // the buffer_too_small warning.
    link_failure failure = link_failure::none;
    char failure_text[LINK_FAILURE_TEXT_BYTES] = "";
    link_attempt last_attempt = link_attempt::none;  // why no_connection, in words
    // The link's own: the receive limit set on the socket (-1: none yet).
    int receive_limit_milliseconds = -1;
    // A reply that link_read_some left part way: 1 while it is, with the
    // data bytes left in its current block and whether that block ends it.
    int reply_under_way = 0;
    long long reply_block_left = 0;
    int reply_last_block = 0;
    // The link's own: the header of the latest bad_header failure.
    std::uint8_t bad_header_flags = 0;
    std::uint32_t bad_header_length = 0;
    // A reply that announces more data than this fails as too_long when the
    // header comes (0: no limit).
    long long most_reply_bytes = 0;
    // The link's own: while empty blocks without the end flag come and no
    // data, the time by which data must come (platform milliseconds; 0:
    // none), so that such blocks cannot hold a read past its limit.
    long long quiet_deadline = 0;
};

/// The process's record, for the five operations below.
extern link_record link_state;

/// The value link_state starts with: notices on, reopening on, a refusal
/// that waits out the limit where the platform shows it only as an error,
/// a dotted IPv4 address alone, and a header of length 0 or less taken as
/// the end of the reply.
constexpr link_record link_state_initial() {
    link_record initial;
    initial.show_notices = 1;
    initial.reopen_after_read_failure = 1;
    initial.refusal_ends_wait = 0;
    initial.host_names = 0;
    initial.strict_headers = 0;
    return initial;
}

// --- Operations on a connection ----------------------------------------------

/// Opens a connection to `address`: "host", "host:port", "192.0.2.10",
/// "192.0.2.10:18610", "2001:db8::5" or "[2001:db8::5]:18610", on port 1861
/// where none is given (a record without host_names takes a dotted IPv4
/// address alone). Every address of a name is tried in turn; one limit,
/// timeout_seconds, covers the lookup and all the attempts. -1 when a
/// connection is already open (nothing changes) or the attempt failed (its
/// socket is closed; the record is closed).
int link_connect(link_record* link, const char* address);

/// Saves `address` as the one the record opens, without connecting: -1
/// with bad_address when it is written as no address (see link_connect), or
/// is 0.0.0.0/8; nothing is looked up. -1 when a connection is open.
int link_set_address(link_record* link, const char* address);

/// Closes the open connection. -1 when none was open.
int link_disconnect(link_record* link);

/// Closes the open connection and opens it again to the saved address.
/// -1 when none was open; otherwise 0, whatever the new attempt gave: a
/// failed attempt leaves the record closed with its failure.
int link_reconnect(link_record* link);

/// Sends `length` bytes of `data` as one block, ending the message when
/// end_flag is non-zero, and keeps the text (its first 8,191 bytes) as the
/// last command. Each send waits at most the limit for the instrument to
/// take bytes. On failure the connection stays open, but for a send that
/// ran out of time (send_timeout) or was cancelled: part of the block may
/// be out, so the connection is closed.
int link_send(link_record* link, const char* data, int length, int end_flag);

/// Both reads below take a reply's blocks in one loop: each header checked as
/// strict_headers says, each block traced, as it arrives. With strict
/// headers a reply ends only at the block with the end flag (an empty block
/// without it is a piece like any other, but brings no data: the limit runs
/// on from the first of a run of them); without, a block of length 0 or
/// less ends it. A reply that stops part way for the limit fails as
/// reply_stalled; one whose headers announce more than most_reply_bytes, as
/// too_long when the header comes.
///
/// Reads one reply message into `buffer` (`size` bytes, zero-filled first),
/// joining its blocks, and sets `count` to the data bytes stored. A block
/// larger than the room left raises the buffer_too_small warning, fills the
/// buffer, and the rest of the message is read and dropped. On failure
/// `count` is 0 and the connection has been reopened or closed.
int link_read(link_record* link, char* buffer, int size, int* count);

/// Reads the next bytes of a reply into `buffer`, waiting (each wait within
/// the limit) until it holds `capacity` bytes or the reply has ended, and
/// sets `length` to the bytes stored. 0 when the reply ended within the
/// buffer; 1 when the buffer is full and at least one data byte of the same
/// reply remains, which the next read of any kind on the record goes on
/// with; -1 on failure, as the other reads (`length` then tells the bytes
/// stored before it, which the failure leaves unread). A capacity of 0 waits only to
/// learn which of 0 and 1 it is.
int link_read_some(link_record* link, char* buffer, std::size_t capacity, std::size_t* length);

/// Reads and drops whole replies that wait on the connection although no
/// command asked for them (a stray reply, or the late reply to a command
/// whose wait was given up), so that none is taken for the reply to the
/// next command; `dropped` (may be nullptr) counts them. Waits only for the
/// rest of a reply that has begun to arrive. 0 when the connection is open
/// and holds nothing more; -1 when it failed meanwhile, as a read fails (a
/// close by the instrument is `closed`), or is not open.
int link_drop_unasked(link_record* link, int* dropped);

/// Reads and drops what link_read_some left of a reply, so that the next
/// read takes the next reply (a rest past 64 MiB ends the connection
/// instead, as the record's settings say). 0 when nothing is left, -1 when
/// the rest did not come (the connection reopened or closed).
int link_drop_reply(link_record* link);

/// Hands a piece of a reply's data to the reader's caller, in arrival order.
/// Returns 0 to go on reading, -1 to stop.
using link_reply_sink = int (*)(void* context, const char* data, int length);

/// Reads one reply message of any length, handing its data to `sink` piece by
/// piece as it arrives; at most `chunk_size` bytes are read at a time, into
/// the caller's `chunk`. 0 once the block that ends the message has been
/// read, or a block of length 0. -1 when a step failed (the connection has
/// been reopened or closed) or the sink stopped the read (failure `stopped`;
/// the connection is closed, as the rest of the reply is left unread).
int link_read_stream(link_record* link, char* chunk, int chunk_size, link_reply_sink sink,
                     void* context);

/// Ends the wait under way on the records that use `canceller` at once with
/// the failure `cancelled`, or where none is under way the next one that
/// begins. Safe from any thread and from a signal handler. A read or a write
/// it ends leaves the connection closed; so does a connection attempt.
void link_cancel_request(link_canceller* canceller);

/// The notice text of the record's last failure ("" for none).
const char* link_failure_text(const link_record* link);

/// The record's last failure as words for a person, into `out` (cut to
/// `size`): the failure's description, with the wait limit where it names
/// one ("no reply within 3 s"), or else its text.
void link_failure_description(const link_record* link, char* out, std::size_t size);

/// The caption of a failure's notice: "ERROR", "TIMEOUT", "Read timeout", or
/// "" for the failures that raise none.
const char* link_failure_caption(link_failure failure);

// --- The process's connection -------------------------------------------------

/// Opens link_state's connection to port 1861 of `address`, a dotted IPv4
/// text, waiting at most timeout_seconds. -1 (no notice) when a connection is
/// already open. On failure the attempt's socket is closed and the link stays
/// closed.
int link_connect(const char* address);

/// Closes the open connection. -1 when none was open.
int link_disconnect();

/// Closes the open connection and opens it again to the saved address.
/// -1 when none was open; otherwise 0, whatever the new attempt gave (a failed
/// attempt has shown its notice and left the link closed).
int link_reconnect();

/// Sends `length` bytes of `data` as one block, ending the message when
/// end_flag is non-zero, and keeps the text as the last command. On failure
/// the connection stays open.
int link_send(const char* data, int length, int end_flag);

/// Reads one reply message into `buffer` (`size` bytes, zero-filled first),
/// joining its blocks, and sets `count` to the data bytes stored. A block
/// larger than the room left raises a warning, fills the buffer and the rest
/// of the message is read and dropped. On failure the connection is reopened
/// before the notice, and `count` is 0.
int link_read(char* buffer, int size, int* count);

/// Installs the trace hook of link_state (nullptr: none).
void link_set_trace(link_trace_hook hook, void* context);

/// Receives each notice in turn: the text and the caption.
using notice_sink = void (*)(const char* text, const char* caption);

/// Installs the sink that shows every later notice of records that show
/// notices, and returns the one it replaces. With none installed (nullptr,
/// the start) notices are not shown: putting them in front of the user is
/// the program's part.
notice_sink set_notice_sink(notice_sink sink);
