// The in-memory platform (see memory_platform.h).
#include "memory_platform.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "net/net.h"
#include "link/platform.h"

namespace memory_platform {

namespace {

// A simulated instrument at one address: every connection attempt to that address ends as
// `outcome`, and when that is `accepted` the attempt takes the front script from `scripts`, so
// successive connections play successive scripts.
struct instrument {
    connect_outcome outcome = connect_outcome::accepted;
    std::deque<std::vector<step>> scripts;
};

// One socket: where it connects, and what is left of its script.
struct connection {
    std::string address;
    // Set only by platform_wait_connected on an accepted attempt; until then connected() gives
    // null, so sends and receives on the socket fail.
    bool connected = false;
    std::deque<step> left;
    std::size_t front_taken = 0;  // bytes of the front step already received
    // Settled when the attempt starts: how it ends, and the script it takes.
    connect_outcome outcome = connect_outcome::accepted;
    std::vector<step> script;
};

// Everything the simulated platform knows, one instance reached through the(); the functions in
// this file change it only while holding `guard`.
struct state {
    // Scripts for accepted attempts to addresses with no instrument, taken front first, one per
    // attempt.
    std::deque<std::vector<step>> scripts;
    // Outcomes for attempts to addresses with no instrument, one taken per attempt; once empty,
    // default_outcome applies.
    std::deque<connect_outcome> outcomes;
    connect_outcome default_outcome = connect_outcome::accepted;
    std::map<std::string, instrument> instruments;
    // Each of these three counts how many more calls fail; each failing call lowers it by one.
    int startup_failures = 0;
    int socket_failures = 0;
    int nodelay_failures = 0;
    // A negative limit means none; otherwise a socket open fails while this many are open.
    int socket_limit = -1;
    int send_calls_to_failure = 0;  // 0: none planned
    int send_calls_to_stall = 0;    // 0: none planned
    // Counts only send calls on a connected socket, including those made to fail or stall.
    int send_calls = 0;
    std::string sent;
    std::map<std::string, std::string> sent_by_address;
    int connections = 0;
    int open_sockets = 0;
    int most_open_sockets = 0;
    std::vector<notice> notices;
    // The sum of every limit that a wait ran to, on either clock.
    long long waited = 0;
    // Pinned at -1 for good once any wait is given a negative limit, since the maximum is taken
    // only while it is not negative.
    long long longest_wait = 0;
    int misuses = 0;

    std::map<platform_socket, connection> sockets;
    // Handles are handed out upward from here and never reused, even after a close.
    platform_socket next_socket = 100;

    // Host names and the addresses they stand for; lookups that never end.
    std::map<std::string, std::vector<std::string>> hosts;
    bool lookups_hang = false;

    // The simulated clock, and the threads that share it.
    long long now = 0;
    // Raised by run_on_threads before its threads start and lowered as each returns.
    int participants = 0;  // threads of run_on_threads still running
    int sleeping = 0;      // of those, the ones waiting for the clock
    // One entry per sleeping thread; duplicates are kept, since two threads may wake at the same
    // time.
    std::multiset<long long> wake_times;
};

// One mutex for all of the state; a thread sleeping in pass_time releases it while it waits.
std::mutex guard;
std::condition_variable clock_moved;
// True only on threads started by run_on_threads; every other thread keeps its own clock.
thread_local bool on_shared_clock = false;
// Off the shared clock each thread's time passes by its own waits alone.
thread_local long long own_clock = 0;

state& the() {
    static state instance;
    return instance;
}

// Moves the clock to the next wake time once every sharing thread sleeps.
void move_clock_if_all_sleep(state& s) {
    // The clock jumps to the earliest wake time only when every participant sleeps, and std::max
    // keeps it from going back. Example: two threads wait 1000 and 3000 from 0; when the second
    // sleeps, now becomes 1000 and the first wakes; when it returns and leaves, now becomes 3000.
    if (s.participants > 0 && s.sleeping == s.participants && !s.wake_times.empty()) {
        s.now = std::max(s.now, *s.wake_times.begin());
        clock_moved.notify_all();
    }
}

// A wait that runs to its limit. Alone, the clock moves on at once; on the
// shared clock the thread sleeps until the clock reaches its wake time.
void pass_time(std::unique_lock<std::mutex>& lock, int timeout_milliseconds) {
    state& s = the();
    s.waited += timeout_milliseconds;
    if (!on_shared_clock) {
        s.now += timeout_milliseconds;
        own_clock += timeout_milliseconds;
        return;
    }
    const long long wake_at = s.now + timeout_milliseconds;
    // The iterator is kept so that only this thread's entry is erased, not an equal wake time of
    // another thread.
    const auto entry = s.wake_times.insert(wake_at);
    ++s.sleeping;
    // The sleeper may be the last awake participant, so it may be the one that moves the clock.
    move_clock_if_all_sleep(s);
    clock_moved.wait(lock, [&] { return s.now >= wake_at; });
    --s.sleeping;
    s.wake_times.erase(entry);
}

void note_wait(int timeout_milliseconds) {
    state& s = the();
    // A negative limit counts as a misuse rather than as a wait.
    if (timeout_milliseconds < 0) {
        s.longest_wait = -1;
        ++s.misuses;
        return;
    }
    if (s.longest_wait >= 0) {
        s.longest_wait = std::max<long long>(s.longest_wait, timeout_milliseconds);
    }
}

connection* connected(platform_socket socket) {
    state& s = the();
    const auto found = s.sockets.find(socket);
    return found != s.sockets.end() && found->second.connected ? &found->second : nullptr;
}

// Whether something (bytes, a close, a reset) is waiting on the connection;
// a silence at the front passes, taking the whole limit.
bool readable(std::unique_lock<std::mutex>& lock, connection& link, int timeout_milliseconds) {
    // A silence step is used up by one wait, which runs to its full limit and reports nothing
    // readable.
    if (!link.left.empty() && link.left.front().kind == step_kind::silence) {
        link.left.pop_front();
        link.front_taken = 0;
        pass_time(lock, timeout_milliseconds);
        return false;
    }
    // With the script used up nothing ever arrives, not even a close, so every wait times out.
    if (link.left.empty()) {
        pass_time(lock, timeout_milliseconds);
        return false;
    }
    return true;
}

}  // namespace

// Resets the shared state only; each thread's own_clock and on_shared_clock keep their values.
void reset() {
    std::lock_guard<std::mutex> lock(guard);
    the() = state{};
}

void add_connection(std::vector<step> steps) {
    std::lock_guard<std::mutex> lock(guard);
    the().scripts.push_back(std::move(steps));
}

void add_connect_outcome(connect_outcome outcome) {
    std::lock_guard<std::mutex> lock(guard);
    the().outcomes.push_back(outcome);
}

void set_default_outcome(connect_outcome outcome) {
    std::lock_guard<std::mutex> lock(guard);
    the().default_outcome = outcome;
}

// Creates or replaces the instrument at `address`, dropping any scripts it had left.
void add_instrument(const std::string& address, connect_outcome outcome,
                    std::vector<std::vector<step>> scripts) {
    std::lock_guard<std::mutex> lock(guard);
    instrument& made = the().instruments[address];
    made.outcome = outcome;
    made.scripts.assign(scripts.begin(), scripts.end());
}

void fail_startup(int count) {
    std::lock_guard<std::mutex> lock(guard);
    the().startup_failures = count;
}

void fail_socket(int count) {
    std::lock_guard<std::mutex> lock(guard);
    the().socket_failures = count;
}

void fail_nodelay(int count) {
    std::lock_guard<std::mutex> lock(guard);
    the().nodelay_failures = count;
}

void add_host(const std::string& name, std::vector<std::string> addresses) {
    std::lock_guard<std::mutex> lock(guard);
    the().hosts[name] = std::move(addresses);
}

void hang_lookups(bool on) {
    std::lock_guard<std::mutex> lock(guard);
    the().lookups_hang = on;
}

void limit_sockets(int count) {
    std::lock_guard<std::mutex> lock(guard);
    the().socket_limit = count;
}

// The nth send call from now on a connected socket runs to its limit and reports a timeout; 0
// plans none.
void stall_send_call(int n) {
    std::lock_guard<std::mutex> lock(guard);
    the().send_calls_to_stall = n;
}

void fail_send_call(int n) {
    std::lock_guard<std::mutex> lock(guard);
    the().send_calls_to_failure = n;
}

int send_calls() { return the().send_calls; }

const std::string& sent() { return the().sent; }

std::string sent_to(const std::string& address) {
    std::lock_guard<std::mutex> lock(guard);
    const auto found = the().sent_by_address.find(address);
    return found == the().sent_by_address.end() ? std::string() : found->second;
}

int connections() { return the().connections; }

int sockets_open() { return the().open_sockets; }

int most_sockets_open() { return the().most_open_sockets; }

void keep_notice(const char* text, const char* caption) {
    std::lock_guard<std::mutex> lock(guard);
    the().notices.push_back({text, caption});
}

const std::vector<notice>& notices() { return the().notices; }

long long waited_milliseconds() { return the().waited; }

long long clock_milliseconds() { return the().now; }

long long longest_wait_milliseconds() { return the().longest_wait; }

int misuses() { return the().misuses; }

// Participants are counted before any thread starts. If each thread added itself, the first to
// sleep would match the count and move the clock while the others were still starting.
void run_on_threads(int count, const std::function<void(int)>& work) {
    {
        std::lock_guard<std::mutex> lock(guard);
        the().participants += count;
    }
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&work, i] {
            on_shared_clock = true;
            work(i);
            std::lock_guard<std::mutex> lock(guard);
            state& s = the();
            --s.participants;
            // A thread that leaves may leave only sleepers behind, so the clock may move now.
            move_clock_if_all_sleep(s);
        });
    }
    for (std::thread& each : threads) {
        each.join();
    }
}

}  // namespace memory_platform

using namespace memory_platform;

int platform_startup() {
    std::lock_guard<std::mutex> lock(guard);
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
        // Rejects a part that does not start with a digit, and a leading zero such as "01".
        if (*at < '0' || *at > '9' || (at[0] == '0' && at[1] >= '0' && at[1] <= '9')) {
            return -1;
        }
        unsigned value = 0;
        int digits = 0;
        while (*at >= '0' && *at <= '9' && digits < 4) {
            value = value * 10 + static_cast<unsigned>(*at++ - '0');
            ++digits;
        }
        if (value > 255) {
            return -1;
        }
        address = (address << 8) | value;
        ++parts;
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
    std::memcpy(address_network_order, bytes, 4);
    return 0;
}

namespace {

// Whether `text` is an IPv6 address, as the real platforms read one.
bool looks_like_ipv6(const std::string& text) {
    net::endpoint parsed;
    return text.find(':') != std::string::npos && net::numeric_endpoint(text, 1, &parsed);
}

}  // namespace

// The port and the cancel flag are ignored. Numeric IPv4 or IPv6 text resolves to itself; names
// come only from add_host.
int platform_look_up(const char* host, std::uint16_t, int numeric_only, int timeout_milliseconds,
                     platform_endpoint* found, int most, int* count, const std::atomic<int>*) {
    std::unique_lock<std::mutex> lock(guard);
    state& s = the();
    *count = 0;
    std::uint32_t ignored = 0;
    std::vector<std::string> addresses;
    if (platform_address(host, &ignored) == 0 || std::string(host) == "0.0.0.0" ||
        looks_like_ipv6(host)) {
        addresses.push_back(host);
    } else if (numeric_only != 0) {
        return PLATFORM_UNKNOWN_HOST;
    } else if (s.lookups_hang) {
        // A hanging lookup runs to its full limit and reports a lookup timeout.
        note_wait(timeout_milliseconds);
        pass_time(lock, timeout_milliseconds);
        return PLATFORM_LOOKUP_TIMEOUT;
    } else if (const auto named = s.hosts.find(host); named != s.hosts.end()) {
        addresses = named->second;
    }
    if (addresses.empty()) {
        return PLATFORM_UNKNOWN_HOST;
    }
    // Addresses beyond `most` are dropped without notice.
    for (const std::string& each : addresses) {
        if (*count >= most) {
            break;
        }
        platform_endpoint& made = found[(*count)++];
        made = platform_endpoint{};
        // Only the family and the text are filled in; the rest of the endpoint keeps its
        // value-initialized contents.
        made.address.family = each.find(':') != std::string::npos ? 6 : 4;
        std::snprintf(made.text, sizeof made.text, "%s", each.c_str());
    }
    return 0;
}

long long platform_milliseconds() {
    std::lock_guard<std::mutex> lock(guard);
    // Threads off the shared clock see only their own waits, although each of those waits also
    // moves the shared `now`.
    return on_shared_clock ? the().now : own_clock;
}

platform_socket platform_socket_open(const platform_endpoint*) {
    std::lock_guard<std::mutex> lock(guard);
    state& s = the();
    // Planned failures come before the limit, and neither kind counts as an open socket.
    if (s.socket_failures > 0) {
        --s.socket_failures;
        return PLATFORM_NO_SOCKET;
    }
    if (s.socket_limit >= 0 && s.open_sockets >= s.socket_limit) {
        return PLATFORM_NO_SOCKET;
    }
    ++s.open_sockets;
    // The high-water mark of sockets open at once.
    s.most_open_sockets = std::max(s.most_open_sockets, s.open_sockets);
    const platform_socket made = s.next_socket++;
    s.sockets[made] = connection{};
    return made;
}

int platform_set_nodelay(platform_socket) {
    std::lock_guard<std::mutex> lock(guard);
    state& s = the();
    if (s.nodelay_failures > 0) {
        --s.nodelay_failures;
        return -1;
    }
    return 0;
}

void platform_set_nonblocking(platform_socket, int) {}

int platform_connect_start(platform_socket socket, const platform_endpoint* target) {
    std::lock_guard<std::mutex> lock(guard);
    state& s = the();
    const auto found = s.sockets.find(socket);
    if (found == s.sockets.end()) {
        ++s.misuses;
        return -1;
    }
    connection& link = found->second;
    link.address = target->text;
    // How the attempt ends is settled here, and its script taken.
    const auto own = s.instruments.find(link.address);
    connect_outcome outcome = s.default_outcome;
    std::vector<step> script;
    if (own != s.instruments.end()) {
        outcome = own->second.outcome;
        if (outcome == connect_outcome::accepted && !own->second.scripts.empty()) {
            script = std::move(own->second.scripts.front());
            own->second.scripts.pop_front();
        }
    } else {
        if (!s.outcomes.empty()) {
            outcome = s.outcomes.front();
            s.outcomes.pop_front();
        }
        if (outcome == connect_outcome::accepted && !s.scripts.empty()) {
            script = std::move(s.scripts.front());
            s.scripts.pop_front();
        }
    }
    link.outcome = outcome;
    link.script = std::move(script);
    return outcome == connect_outcome::fails_at_once ? -1 : 0;
}

// Returns 1 once connected; 0 when there is no answer, after running to the full limit, and also
// for an unknown socket; PLATFORM_REFUSED; or -1 for any other outcome.
int platform_wait_connected(platform_socket socket, int timeout_milliseconds, int) {
    std::unique_lock<std::mutex> lock(guard);
    state& s = the();
    note_wait(timeout_milliseconds);
    const auto found = s.sockets.find(socket);
    if (found == s.sockets.end()) {
        ++s.misuses;
        return 0;
    }
    connection& link = found->second;
    const connect_outcome outcome = link.outcome;
    // The script is moved out, so a later wait on the same socket adds no steps.
    std::vector<step> script = std::move(link.script);
    if (outcome == connect_outcome::no_answer) {
        pass_time(lock, timeout_milliseconds);
        return 0;
    }
    if (outcome == connect_outcome::refused) {
        return PLATFORM_REFUSED;
    }
    if (outcome != connect_outcome::accepted) {
        return -1;
    }
    ++s.connections;
    link.connected = true;
    link.front_taken = 0;
    for (step& each : script) {
        // An empty piece is no piece: a receive of none would read as a close.
        if (each.kind != step_kind::bytes || !each.bytes.empty()) {
            link.left.push_back(std::move(each));
        }
    }
    return 1;
}

int platform_wait_readable(platform_socket socket, int timeout_milliseconds) {
    std::unique_lock<std::mutex> lock(guard);
    note_wait(timeout_milliseconds);
    connection* link = connected(socket);
    if (link == nullptr) {
        return -1;
    }
    // Gives 1 for a waiting close or reset as well as for bytes, so the receive that follows
    // reports which it was.
    return readable(lock, *link, timeout_milliseconds) ? 1 : 0;
}

long platform_send(platform_socket socket, const void* data, std::size_t length,
                   int timeout_milliseconds) {
    std::unique_lock<std::mutex> lock(guard);
    state& s = the();
    note_wait(timeout_milliseconds);
    connection* link = connected(socket);
    if (link == nullptr) {
        return PLATFORM_FAILED;
    }
    ++s.send_calls;
    // The failure countdown is checked first. After fail_send_call(2), the first call lowers it to
    // 1 and sends; the second lowers it to 0 and fails. A failed or stalled call records no bytes.
    if (s.send_calls_to_failure > 0 && --s.send_calls_to_failure == 0) {
        return PLATFORM_FAILED;
    }
    if (s.send_calls_to_stall > 0 && --s.send_calls_to_stall == 0) {
        pass_time(lock, timeout_milliseconds);
        return PLATFORM_TIMEOUT;
    }
    // A send is never partial: it takes the whole length or fails.
    s.sent.append(static_cast<const char*>(data), length);
    s.sent_by_address[link->address].append(static_cast<const char*>(data), length);
    return static_cast<long>(length);
}

int platform_set_receive_limit(platform_socket, int) { return 0; }

long platform_receive(platform_socket socket, void* place, std::size_t length,
                      int timeout_milliseconds) {
    std::unique_lock<std::mutex> lock(guard);
    state& s = the();
    note_wait(timeout_milliseconds);
    connection* link = connected(socket);
    if (link == nullptr) {
        return PLATFORM_FAILED;
    }
    if (length == 0) {
        ++s.misuses;
        return PLATFORM_FAILED;
    }
    if (!readable(lock, *link, timeout_milliseconds)) {
        return PLATFORM_TIMEOUT;
    }
    step& next = link->left.front();
    // A close or reset stays at the front of the script, so every later receive gives the same
    // answer.
    switch (next.kind) {
        case step_kind::close:
            return PLATFORM_CLOSED;
        case step_kind::reset:
            return PLATFORM_FAILED;
        default:
            break;
    }
    // A receive may take part of a byte step. Example: with "abcdef" and a length of 4, the first
    // call gives "abcd"; the next gives "ef" and pops the step.
    const std::size_t take = std::min(length, next.bytes.size() - link->front_taken);
    std::memcpy(place, next.bytes.data() + link->front_taken, take);
    link->front_taken += take;
    if (link->front_taken == next.bytes.size()) {
        link->left.pop_front();
        link->front_taken = 0;
    }
    return static_cast<long>(take);
}

// Replaces the rest of the script with a reset so that later receives fail. The socket stays open
// and counted until platform_close.
void platform_shutdown(platform_socket socket) {
    std::lock_guard<std::mutex> lock(guard);
    const auto found = the().sockets.find(socket);
    if (found != the().sockets.end()) {
        found->second.left.clear();
        found->second.left.push_back({step_kind::reset, ""});
        found->second.front_taken = 0;
    }
}

void platform_close(platform_socket socket) {
    std::lock_guard<std::mutex> lock(guard);
    state& s = the();
    // Closing an unknown or already closed socket is a misuse and leaves the open count alone.
    if (s.sockets.erase(socket) == 0) {
        ++s.misuses;
        return;
    }
    --s.open_sockets;
}
