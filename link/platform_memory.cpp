// The in-memory platform (see platform_memory.h).
#include "platform_memory.h"

#include <algorithm>
#include <cstring>
#include <deque>

#include "platform.h"

namespace memory_platform {

namespace {

// All of the simulated platform lives in this one record. Queued scripts are taken front first,
// one per accepted connection, and queued outcomes one per platform_wait_connected call. Each
// failure counter drops by one per call it fails. The remaining fields record what the tests read
// back.
struct state {
    std::deque<std::vector<step>> scripts;
    std::deque<connect_outcome> outcomes;
    int startup_failures = 0;
    int socket_failures = 0;
    int nodelay_failures = 0;
    int send_calls_to_failure = 0;  // 0: none planned
    std::string sent;
    int connections = 0;
    int open_sockets = 0;
    std::vector<notice> notices;
    // Simulated milliseconds: each wait that finds nothing adds its whole limit.
    long long waited = 0;
    long long longest_wait = 0;
    // Counts negative wait limits and zero-length receives.
    int misuses = 0;

    // The connection in use: its socket and what is left of its script.
    platform_socket current = PLATFORM_NO_SOCKET;
    // Socket numbers count up from here (100, 101, ...) until reset, so no two opens share a
    // number.
    platform_socket next_socket = 100;
    // Only a successful platform_wait_connected sets this. Until then, is_current fails every send
    // and receive on the new socket.
    bool current_connected = false;
    std::deque<step> left;
    std::size_t front_taken = 0;  // bytes of the front step already received
};

// A function-local static, so the state exists from its first use on. reset replaces its contents,
// not the object.
state& the() {
    static state instance;
    return instance;
}

// A negative limit counts as a misuse and pins longest_wait at -1 until reset, because later
// limits are compared only while it is non-negative.
void note_wait(int timeout_milliseconds) {
    state& s = the();
    if (timeout_milliseconds < 0) {
        s.longest_wait = -1;
        ++s.misuses;
        return;
    }
    if (s.longest_wait >= 0) {
        s.longest_wait = std::max<long long>(s.longest_wait, timeout_milliseconds);
    }
}

// Only the most recently opened socket counts, and only once it is connected. An older socket or a
// closed one fails here.
bool is_current(platform_socket socket) {
    const state& s = the();
    return socket == s.current && s.current_connected;
}

// Whether something (bytes, a close, a reset) is waiting on the connection;
// a silence at the front passes, taking the whole limit.
bool readable(int timeout_milliseconds) {
    state& s = the();
    // The silence is used up by this one wait, so the next wait sees the step after it.
    if (!s.left.empty() && s.left.front().kind == step_kind::silence) {
        s.left.pop_front();
        s.front_taken = 0;
        s.waited += timeout_milliseconds;
        return false;
    }
    // An absent or spent script reads as endless silence: every wait times out after its full
    // limit.
    if (s.left.empty()) {
        s.waited += timeout_milliseconds;
        return false;
    }
    return true;
}

}  // namespace

// Assigning a fresh state also puts next_socket back to 100 and longest_wait back to 0.
void reset() { the() = state{}; }

void add_connection(std::vector<step> steps) { the().scripts.push_back(std::move(steps)); }

void add_connect_outcome(connect_outcome outcome) { the().outcomes.push_back(outcome); }

void fail_startup(int count) { the().startup_failures = count; }

void fail_socket(int count) { the().socket_failures = count; }

void fail_nodelay(int count) { the().nodelay_failures = count; }

void fail_send_call(int n) { the().send_calls_to_failure = n; }

const std::string& sent() { return the().sent; }

int connections() { return the().connections; }

int sockets_open() { return the().open_sockets; }

const std::vector<notice>& notices() { return the().notices; }

long long waited_milliseconds() { return the().waited; }

long long longest_wait_milliseconds() { return the().longest_wait; }

int misuses() { return the().misuses; }

}  // namespace memory_platform

using namespace memory_platform;

// Each planned failure is used up by one call: fail_startup(2) fails two calls, and the third
// succeeds.
int platform_startup() {
    state& s = the();
    if (s.startup_failures > 0) {
        --s.startup_failures;
        return -1;
    }
    return 0;
}

int platform_address(const char* text, std::uint32_t* address_network_order) {
    // Four decimal parts of 0 to 255, no leading zeros, nothing else; and
    // not 255.255.255.255.
    std::uint32_t address = 0;
    int parts = 0;
    const char* at = text;
    while (parts < 4) {
        // This rejects an empty part, a sign and a leading zero such as 01. A lone 0 passes.
        if (*at < '0' || *at > '9' || (at[0] == '0' && at[1] >= '0' && at[1] <= '9')) {
            return -1;
        }
        unsigned value = 0;
        int digits = 0;
        // At most four digits are read, so 99999 reads as 9999 and fails the 255 check instead of
        // overflowing.
        while (*at >= '0' && *at <= '9' && digits < 4) {
            value = value * 10 + static_cast<unsigned>(*at++ - '0');
            ++digits;
        }
        if (value > 255) {
            return -1;
        }
        address = (address << 8) | value;
        ++parts;
        // A dot must follow each of the first three parts. Whether the fourth ends the text is
        // checked below.
        if (parts < 4 && *at++ != '.') {
            return -1;
        }
    }
    if (*at != '\0' || address == 0xffffffffu) {
        return -1;
    }
    // Network byte order, as the real platforms give it.
    const unsigned char bytes[4] = {
        static_cast<unsigned char>(address >> 24), static_cast<unsigned char>(address >> 16),
        static_cast<unsigned char>(address >> 8), static_cast<unsigned char>(address)};
    // Written byte by byte from the high end, so the result is the same whatever the host's byte
    // order.
    std::memcpy(address_network_order, bytes, 4);
    return 0;
}

// Each open replaces the current connection. What was left of its script is dropped.
platform_socket platform_socket_open() {
    state& s = the();
    if (s.socket_failures > 0) {
        --s.socket_failures;
        return PLATFORM_NO_SOCKET;
    }
    ++s.open_sockets;
    s.current = s.next_socket++;
    s.current_connected = false;
    s.left.clear();
    s.front_taken = 0;
    return s.current;
}

int platform_set_nodelay(platform_socket) {
    state& s = the();
    if (s.nodelay_failures > 0) {
        --s.nodelay_failures;
        return -1;
    }
    return 0;
}

void platform_set_nonblocking(platform_socket, int) {}

void platform_connect_start(platform_socket, std::uint32_t, std::uint16_t) {}

// The next queued outcome is used, or accepted when none is queued. no_answer spends the whole
// limit. refused, or any socket but the newest, returns 0 at once.
int platform_wait_connected(platform_socket socket, int timeout_milliseconds) {
    state& s = the();
    note_wait(timeout_milliseconds);
    connect_outcome outcome = connect_outcome::accepted;
    if (!s.outcomes.empty()) {
        outcome = s.outcomes.front();
        s.outcomes.pop_front();
    }
    if (outcome == connect_outcome::no_answer) {
        s.waited += timeout_milliseconds;
        return 0;
    }
    if (outcome == connect_outcome::refused || socket != s.current) {
        return 0;
    }
    // An accepted connection moves the next script's steps into the remaining steps, then pops the
    // emptied script.
    ++s.connections;
    s.current_connected = true;
    s.front_taken = 0;
    if (!s.scripts.empty()) {
        for (step& each : s.scripts.front()) {
            // An empty piece is no piece: a receive of none would read as a close.
            if (each.kind != step_kind::bytes || !each.bytes.empty()) {
                s.left.push_back(std::move(each));
            }
        }
        s.scripts.pop_front();
    }
    return 1;
}

int platform_wait_readable(platform_socket socket, int timeout_milliseconds) {
    note_wait(timeout_milliseconds);
    if (!is_current(socket)) {
        return -1;
    }
    return readable(timeout_milliseconds) ? 1 : 0;
}

// Each send that passes takes all its bytes in one call and appends them to the record shared by
// all connections.
long platform_send(platform_socket socket, const void* data, std::size_t length) {
    state& s = the();
    if (!is_current(socket)) {
        return -1;
    }
    // Only sends on the current connection count down. With n = 3, two sends go through and the
    // third returns -1 with nothing recorded.
    if (s.send_calls_to_failure > 0 && --s.send_calls_to_failure == 0) {
        return -1;
    }
    s.sent.append(static_cast<const char*>(data), length);
    return static_cast<long>(length);
}

long platform_receive(platform_socket socket, void* place, std::size_t length,
                      int timeout_milliseconds) {
    state& s = the();
    note_wait(timeout_milliseconds);
    if (!is_current(socket)) {
        return PLATFORM_FAILED;
    }
    // A zero-length receive is counted as a misuse rather than read as a close.
    if (length == 0) {
        ++s.misuses;
        return PLATFORM_FAILED;
    }
    if (!readable(timeout_milliseconds)) {
        return PLATFORM_TIMEOUT;
    }
    step& next = s.left.front();
    // Close and reset steps stay at the front, so every later receive gives the same result.
    switch (next.kind) {
        case step_kind::close:
            return PLATFORM_CLOSED;
        case step_kind::reset:
            return PLATFORM_FAILED;
        default:
            break;
    }
    // Bytes come from the front step only. A 10-byte step read with length 4 gives 4, 4, then 2,
    // and only the last receive pops the step.
    const std::size_t take = std::min(length, next.bytes.size() - s.front_taken);
    std::memcpy(place, next.bytes.data() + s.front_taken, take);
    s.front_taken += take;
    if (s.front_taken == next.bytes.size()) {
        s.left.pop_front();
        s.front_taken = 0;
    }
    return static_cast<long>(take);
}

void platform_close(platform_socket socket) {
    state& s = the();
    // Lowered for every close, whichever socket it is and however often it is closed.
    --s.open_sockets;
    if (socket == s.current) {
        s.current_connected = false;
        s.left.clear();
        s.front_taken = 0;
    }
}

// Notices are only recorded, in order, for notices() to return.
void platform_show_notice(const char* text, const char* caption) {
    the().notices.push_back({text, caption});
}
