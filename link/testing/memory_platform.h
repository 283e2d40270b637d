// The in-memory platform: a third implementation of platform.h, for the
// link's own tests, the scan's and the fuzz targets. Its instruments are
// scripts of byte pieces, silences and faults, one per address or one for
// whatever address is asked; nothing touches a socket, and waits take no
// real time: a simulated clock adds up what they would have taken.
//
// Threads started with run_on_threads share that clock as a real network
// would: a wait that runs to its limit holds its thread until the clock gets
// there, and the clock moves on only once every such thread is waiting.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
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

/// The steps of a script, by name.
inline step bytes(std::string data) { return {step_kind::bytes, std::move(data)}; }
inline const step silence{step_kind::silence, ""};
inline const step closed{step_kind::close, ""};
inline const step reset_step{step_kind::reset, ""};

/// How a connection attempt ends.
// How a connection attempt ends: accepted; refused; never answered (the
// wait runs out); or failed at once, before any wait (no route to the
// address, a local rule against it).
enum class connect_outcome { accepted, refused, no_answer, fails_at_once };

struct notice {
    std::string text;
    std::string caption;
    bool operator==(const notice&) const = default;
};

/// Forgets every script, fault, record and the clock.
void reset();

/// The script of the next accepted connection to an address without an
/// instrument of its own (one call per connection, in order). A connection
/// without a script is silent; so is a script's end.
void add_connection(std::vector<step> steps);

/// The outcome of the next connection attempt to an address without an
/// instrument of its own; when none is queued, the default outcome.
void add_connect_outcome(connect_outcome outcome);

/// The outcome of attempts to addresses without an instrument of their own
/// once the queue is empty (at first: accepted).
void set_default_outcome(connect_outcome outcome);

/// An instrument at `address`: every attempt there ends with `outcome`, and
/// accepted connections take `scripts` in order (then are silent).
void add_instrument(const std::string& address, connect_outcome outcome,
                    std::vector<std::vector<step>> scripts = {});

/// The next `count` calls of each fail.
void fail_startup(int count);
void fail_socket(int count);
void fail_nodelay(int count);

/// A host name that stands for `addresses` (numeric texts, tried in turn).
/// Numeric addresses need none; other names are unknown.
void add_host(const std::string& name, std::vector<std::string> addresses);

/// From now on a lookup of a name gets no answer: it runs to its limit.
void hang_lookups(bool on);

/// At most `count` sockets open at once: more fail as out of descriptors
/// (negative: no limit).
void limit_sockets(int count);

/// The n-th send call from now (1: the next) fails.
void fail_send_call(int n);

/// The n-th send call from now (1: the next) finds the instrument taking
/// nothing: it waits out its limit and takes no byte.
void stall_send_call(int n);

/// Send calls made so far.
int send_calls();

/// Everything sent over all connections, and over those to one address.
const std::string& sent();
std::string sent_to(const std::string& address);

/// Connections accepted, sockets open now, and the most open at once.
int connections();
int sockets_open();
int most_sockets_open();

/// A notice sink that keeps every notice; notices() gives them in order.
void keep_notice(const char* text, const char* caption);
const std::vector<notice>& notices();

/// Milliseconds that all the waits together would have taken.
long long waited_milliseconds();

/// The simulated clock: milliseconds since reset().
long long clock_milliseconds();

/// The longest limit any wait was given, in milliseconds; a wait without a
/// limit (negative) is recorded as -1 and never allowed.
long long longest_wait_milliseconds();

/// Sends that asked for more bytes than a single block can hold, reads into
/// a place of zero length, and similar misuses: should stay 0.
int misuses();

/// Runs work(0) ... work(count - 1) on threads of their own that share the
/// simulated clock, and returns when all have returned.
void run_on_threads(int count, const std::function<void(int)>& work);

}  // namespace memory_platform
