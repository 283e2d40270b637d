// The instrument link: one TCP connection to one networked oscilloscope,
// kept for the whole process, over which commands go out and replies come
// back as framed blocks.
//
// Every operation returns 0 on success and -1 on failure. A failure is
// reported once, by a notice raised where it is detected (see notice.h);
// callers never report it again. An operation called when the connection is
// not in the state it needs returns -1 at once, with no notice.
#pragma once

#include <cstdint>

#include "platform.h"

/// Port on which the instrument listens.
constexpr std::uint16_t INSTRUMENT_PORT = 1861;

/// Flag bits of a block header.
constexpr std::uint8_t BLOCK_DATA = 0x80;  // always set: the block carries data
constexpr std::uint8_t BLOCK_END = 0x01;   // set on the block that ends a message

/// The 8-byte header ahead of every data block, in both directions, exactly
/// as it lies on the wire.
struct block_header {
    std::uint8_t flags;            // BLOCK_DATA, plus BLOCK_END on a message's last block
    std::uint8_t mark;             // 1 when sent; not examined when read
    std::uint8_t reserved[2];      // 0 when sent; not examined when read
    std::uint8_t block_length[4];  // data bytes that follow, big-endian
};
static_assert(sizeof(block_header) == 8, "the header is 8 bytes on the wire");

constexpr int LINK_ADDRESS_BYTES = 256;
constexpr int LINK_COMMAND_BYTES = 8192;

/// The link's whole state: one record for the process.
struct link_record {
    platform_socket socket_handle;            // socket of the open connection or latest attempt
    int winsock_started;                      // 1 once the sockets environment has started
    int connected;                            // 1 while a connection is open
    char server_address[LINK_ADDRESS_BYTES];  // address of the latest link_connect
    char last_command[LINK_COMMAND_BYTES];    // text of the latest command sent
    double timeout_seconds;                   // limit of the connection wait and of each reply wait
};

extern link_record link_state;

/// Opens the connection to port 1861 of `address`, a dotted IPv4 text, waiting
/// at most timeout_seconds. -1 (no notice) when a connection is already open.
/// On failure the attempt's socket is closed and the link stays closed.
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

/// Hands a piece of a reply's data to the reader's caller, in arrival order.
/// Returns 0 to go on reading, -1 to stop.
using link_reply_sink = int (*)(void* context, const char* data, int length);

/// Reads one reply message of any length, handing its data to `sink` piece by
/// piece as it arrives; at most `chunk_size` bytes are read at a time, into
/// the caller's `chunk`. 0 once the block that ends the message has been
/// read, or a block of length 0. -1 when a step failed (the link has been
/// reopened and the notice shown; a negative length or a header without the
/// data flag counts as a bad header)
/// or when the sink stopped the read (no notice: the rest is left unread).
int link_read_stream(char* chunk, int chunk_size, link_reply_sink sink, void* context);

/// Sees every block that passes: whether it was sent, its flags, its length
/// and up to the first 16 bytes of its data.
using link_trace_hook = void (*)(int sent, std::uint8_t flags, std::int32_t length,
                                 const char* first_bytes, int first_count);

/// Installs the hook (nullptr: none) for link_send and link_read_stream.
void link_set_trace(link_trace_hook hook);

/// Reads one reply message into `buffer` (`size` bytes, zero-filled first),
/// joining its blocks, and sets `count` to the data bytes stored. A block
/// larger than the room left raises a warning, fills the buffer and the rest
/// of the message is read and dropped. On failure the connection is reopened
/// before the notice, and `count` is 0.
int link_read(char* buffer, int size, int* count);
