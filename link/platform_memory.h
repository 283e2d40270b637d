// The in-memory platform: a third implementation of platform.h, for the
// link's own tests and the fuzz targets. Its "instrument" is a script of
// byte chunks, silences and faults; nothing touches a socket, and waits take
// no time (a simulated clock adds up what they would have taken).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace memory_platform {

enum class step_kind {
    bytes,    // these bytes arrive, as one piece: a receive never crosses steps
    silence,  // nothing arrives within the next wait, which runs to its limit
    close,    // the instrument closes its side: receives give no bytes
    reset,    // the connection is reset: receives fail
};

struct step {
    step_kind kind = step_kind::bytes;
    std::string bytes;
};

/// How a connection attempt ends.
enum class connect_outcome { accepted, refused, no_answer };

struct notice {
    std::string text;
    std::string caption;
    bool operator==(const notice&) const = default;
};

/// Forgets every script, fault and record.
void reset();

/// The script of the next accepted connection (one call per connection, in
/// order). A connection without a script is silent; so is a script's end.
void add_connection(std::vector<step> steps);

/// The outcome of the next connection attempt (default: accepted).
void add_connect_outcome(connect_outcome outcome);

/// The next `count` calls of each fail.
void fail_startup(int count);
void fail_socket(int count);
void fail_nodelay(int count);

/// The n-th send call from now (1: the next) fails.
void fail_send_call(int n);

/// Everything sent over all connections.
const std::string& sent();

/// Connections accepted, and sockets closed.
int connections();
int sockets_open();

/// Notices shown, in order.
const std::vector<notice>& notices();

/// Milliseconds that the waits would have taken.
long long waited_milliseconds();

/// The longest limit any wait was given, in milliseconds; a wait without a
/// limit (negative) is recorded as -1 and never allowed.
long long longest_wait_milliseconds();

/// Sends that asked for more bytes than a single block can hold, reads into
/// a place of zero length, and similar misuses: should stay 0.
int misuses();

}  // namespace memory_platform
