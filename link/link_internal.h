// Pieces shared by the link's own files.
#pragma once

#include "link.h"

/// The record's wait limit in milliseconds.
int link_timeout_milliseconds(const link_record* link);

/// Bytes of a block's data that a trace line shows.
constexpr int TRACE_BYTES = 16;

/// Records `failure` (with `text`, or the failure's fixed text when it has
/// one) as the record's last failure, shows its notice when the record shows
/// notices, and returns -1.
int link_fail(link_record* link, link_failure failure, const char* text = nullptr);

/// Ends a connection whose reply stream is out of step: reopens it (its own
/// notice, if any, comes first) or closes it, as the record's settings say.
void link_reopen_or_close(link_record* link);

/// Takes a cancel request made for the record (see link_cancel_request):
/// true once for each.
bool link_take_cancel(link_record* link);

/// Makes the record's socket the one that a cancel request shuts down.
void link_publish_socket(link_record* link);

/// A read has failed: reopens the connection (its own notice comes first) or
/// closes it, as the record's settings say, then records and shows the
/// failure. -1.
int link_fail_read(link_record* link, link_failure failure, const char* text = nullptr);

// The steps of reading one block of a reply. Each step that fails has called
// link_fail_read and returns -1.

/// Receives up to `length` bytes, waiting at most the record's limit for
/// the first of them: platform_receive's results.
long link_receive(link_record* link, void* place, std::size_t length);

/// Waits up to the limit for the next block to start (read_timeout), then
/// reads its whole 8-byte header, each receive bounded by the limit, and
/// gives its flags and its length as a signed 32-bit value. `first` says
/// that no byte of the reply has come yet, so a close there is `closed`.
int block_read_header(link_record* link, bool first, std::uint8_t* flags, std::int32_t* length);

/// Receives between 1 and `wanted` data bytes into `place`, waiting at most
/// the limit. The number received, or -1.
long block_read_data(link_record* link, char* place, long wanted);

/// What one read does with the blocks of a reply (see read_blocks).
class block_reader {
public:
    virtual ~block_reader() = default;
    /// A block of `length` data bytes (1 or more) begins: how many of them
    /// to take (the rest of the message is then read and dropped), or -1
    /// when the read fails (recorded).
    virtual long long begin_block(std::int32_t length) = 0;
    /// Where the next of the `left` bytes to take go: a place, and in `most`
    /// how many of them it holds (at least 1). nullptr when the read fails
    /// (recorded).
    virtual char* place(long long left, long* most) = 0;
    /// `count` bytes have arrived at the last place. False stops the read.
    virtual bool took(long count) = 0;
    /// After a whole block that did not end the message: true when the read
    /// ends here all the same (a full buffer).
    virtual bool done() const { return false; }
    /// True when the reader can take no more now: the read pauses, leaving
    /// the rest of the reply for the next read (link_read_some).
    virtual bool full() const { return false; }
};

/// The one loop over a reply's blocks, for every read: waits for each block,
/// reads and checks its header (as the record's strict_headers says), traces
/// it, hands its data to `reader` and drops what the reader does not take.
/// A reply that an earlier read left part way is gone on with first. 0 once
/// the message ended (or the reader is done), 1 when the reader is full and
/// bytes of the reply remain (the record keeps where it stopped), -1 when a
/// step failed (the connection reopened or closed as the record says) or
/// the reader stopped the read (failure `stopped`, the connection closed).
int read_blocks(link_record* link, block_reader& reader);
