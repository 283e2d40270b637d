// Pieces shared by the link's own files and by readers built on the link.
#pragma once

#include "link.h"

/// Room for a notice text composed with a value.
constexpr int NOTICE_TEXT_BYTES = 512;

/// The wait limit in milliseconds, from link_state.timeout_seconds.
int link_timeout_milliseconds();

/// The installed trace hook, or nullptr.
extern link_trace_hook link_trace;

/// Bytes of a block's data that a trace line shows.
constexpr int TRACE_BYTES = 16;

// The steps of reading one block of a reply. Each step that fails reopens the
// connection, raises the notice for what failed, and returns -1.

/// Waits up to the limit for the next block to start ("Read timeout").
int block_wait_start();

/// Reads a whole 8-byte header, each receive bounded by the limit, and gives
/// its flags and its length as a signed 32-bit value.
int block_read_header(std::uint8_t* flags, std::int32_t* length);

/// Fails the read of a header: reopens the link, raises the notice, -1.
int block_fail_header();

/// Receives between 1 and `wanted` data bytes into `place`, waiting at most
/// the limit. The number received, or -1.
long block_read_data(char* place, long wanted);
