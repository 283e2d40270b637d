#include "scan.h"

#include <chrono>
#include <cstdio>
#include <string>

#include "link/link.h"
#include "link/reply_buffer.h"
#include "net/net.h"

namespace scan {

namespace {

constexpr int CHUNK_BYTES = 4096;

// A whole identity reply may take this many wait limits: each wait is
// bounded, and so is the whole, so that an instrument that drips its reply
// a byte at a time cannot hold the scan.
constexpr double MOST_REPLY_WAITS = 2;

bool parse_decimal(std::string_view text, unsigned most, unsigned* value) {
    if (text.empty() || text.size() > 2) {
        return false;
    }
    unsigned parsed = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        parsed = parsed * 10 + static_cast<unsigned>(c - '0');
    }
    if (parsed > most) {
        return false;
    }
    *value = parsed;
    return true;
}

// Why an address that accepted the connection gave no identity.
std::string reason_for(link_failure failure, const reply_buffer& reply) {
    if (failure == link_failure::stopped) {
        return reply.stopped() == reply_buffer::limit::seconds ? "reply too slow"
                                                               : "reply too long";
    }
    return link_facts(failure).scan_reason;
}

}  // namespace

std::optional<address_range> parse_range(std::string_view text, std::string* error) {
    const std::size_t slash = text.find('/');
    std::uint32_t address = 0;
    unsigned prefix = 32;
    if (!net::parse_ipv4(std::string(text.substr(0, slash)).c_str(), &address) ||
        (slash != std::string_view::npos && !parse_decimal(text.substr(slash + 1), 32, &prefix))) {
        *error = "--scan needs an IPv4 address or a range such as 192.0.2.0/24, not '" +
                 std::string(text) + "'";
        return std::nullopt;
    }
    static_assert(std::uint64_t{1} << (32 - SHORTEST_PREFIX) == MOST_ADDRESSES);
    if (prefix < SHORTEST_PREFIX) {
        *error = "--scan covers at most a /16, not '" + std::string(text) + "'";
        return std::nullopt;
    }
    address = net::host_order(address);
    const std::uint32_t size = 1u << (32 - prefix);
    address_range range;
    range.first = address & ~(size - 1);
    // 0.0.0.0/8 is "this network": no instrument's address, and a connection
    // there may be routed off the machine.
    if ((range.first >> 24) == 0) {
        *error = "--scan cannot reach 0.0.0.0/8, which holds no instrument's address: '" +
                 std::string(text) + "'";
        return std::nullopt;
    }
    range.count = size;
    if (prefix <= 30) {
        // The network's own address and its broadcast address: no host.
        range.first += 1;
        range.count -= 2;
    }
    return range;
}

std::string address_text(std::uint32_t address) {
    return net::format_ipv4(net::network_order(address));
}

scanner::scanner(settings chosen)
    : chosen_(std::move(chosen)), finished_slots_(chosen_.addresses.count, false) {}

scanner::~scanner() {
    stop();
    if (runner_.joinable()) {
        runner_.join();
    }
    if (watchdog_.joinable()) {
        watchdog_.join();
    }
}

// While it lives, the probe's waits end at `until`.
class scanner::deadline {
public:
    deadline(scanner& owner, link_canceller* canceller, std::chrono::steady_clock::time_point until)
        : owner_(owner), canceller_(canceller) {
        const std::lock_guard<std::mutex> lock(owner_.deadlines_mutex_);
        owner_.deadlines_[canceller_] = until;
        // A scan given up: this probe ends at once too.
        if (owner_.abandoned_) {
            link_cancel_request(canceller_);
        }
    }
    void move_to(std::chrono::steady_clock::time_point until) {
        const std::lock_guard<std::mutex> lock(owner_.deadlines_mutex_);
        owner_.deadlines_[canceller_] = until;
    }
    ~deadline() {
        const std::lock_guard<std::mutex> lock(owner_.deadlines_mutex_);
        owner_.deadlines_.erase(canceller_);
    }
    deadline(const deadline&) = delete;
    deadline& operator=(const deadline&) = delete;

private:
    scanner& owner_;
    link_canceller* canceller_;
};

void scanner::watch_deadlines() {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            news_.wait_for(lock, std::chrono::milliseconds(20));
            if (finished_) {
                return;
            }
        }
        const auto now = std::chrono::steady_clock::now();
        const std::lock_guard<std::mutex> lock(deadlines_mutex_);
        for (auto& [canceller, until] : deadlines_) {
            if (now >= until) {
                link_cancel_request(canceller);
                until = std::chrono::steady_clock::time_point::max();
            }
        }
    }
}

void scanner::start() {
    const std::uint32_t count = chosen_.addresses.count;
    const int workers = static_cast<int>(
        std::min<std::uint32_t>(count, static_cast<std::uint32_t>(std::max(1, chosen_.parallel))));
    runner_ = std::thread([this, workers] {
        if (workers > 0) {
            chosen_.run_threads(workers, [this](int) { work(); });
        }
        std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
        news_.notify_all();
    });
    watchdog_ = std::thread([this] { watch_deadlines(); });
}

bool scanner::wait(int milliseconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!finished_) {
        news_.wait_for(lock, std::chrono::milliseconds(milliseconds));
    }
    return finished_;
}

std::vector<result> scanner::take_in_order() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<result> ready;
    while (taken_ < finished_slots_.size() && finished_slots_[taken_]) {
        const auto found = found_.find(taken_);
        if (found != found_.end()) {
            ready.push_back(std::move(found->second));
            found_.erase(found);
        }
        ++taken_;
    }
    return ready;
}

std::vector<result> scanner::take_all() {
    std::vector<result> ready = take_in_order();
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [index, each] : found_) {
        ready.push_back(std::move(each));
    }
    found_.clear();
    return ready;
}

void scanner::stop() {
    stopping_.store(true);
    std::lock_guard<std::mutex> lock(mutex_);
    news_.notify_all();
}

void scanner::abandon() {
    stop();
    const std::lock_guard<std::mutex> lock(deadlines_mutex_);
    abandoned_ = true;
    for (const auto& [canceller, until] : deadlines_) {
        link_cancel_request(canceller);
    }
}

std::string scanner::failure() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
}

void scanner::work() {
    for (;;) {
        if (stopping_.load()) {
            return;
        }
        const std::uint32_t index = next_.fetch_add(1);
        if (index >= chosen_.addresses.count) {
            return;
        }
        result found;
        const bool answered = probe(index, &found);
        std::lock_guard<std::mutex> lock(mutex_);
        finished_slots_[index] = true;
        if (answered) {
            found_.emplace(index, std::move(found));
        }
        ++done_;
        news_.notify_all();
    }
}

// Holds one of the scan's sockets while it lives, and tells the others when
// it lets go.
class scanner::socket_slot {
public:
    explicit socket_slot(scanner& owner) : owner_(owner) {
        std::lock_guard<std::mutex> lock(owner_.mutex_);
        ++owner_.sockets_held_;
    }
    ~socket_slot() { let_go(true); }

    /// Lets go without having closed a socket, and waits until another
    /// probe closes one. False when none holds one (so waiting would be for
    /// nothing) or the scan is stopping.
    bool wait_for_a_close() {
        std::unique_lock<std::mutex> lock(owner_.mutex_);
        held_ = false;
        --owner_.sockets_held_;
        if (owner_.sockets_held_ == 0) {
            return false;
        }
        const std::uint64_t seen = owner_.sockets_closed_;
        owner_.news_.wait(lock, [&] {
            return owner_.sockets_closed_ != seen || owner_.stopping_.load() ||
                   owner_.sockets_held_ == 0;
        });
        if (owner_.stopping_.load()) {
            return false;
        }
        held_ = true;
        ++owner_.sockets_held_;
        return true;
    }

private:
    void let_go(bool closed) {
        std::lock_guard<std::mutex> lock(owner_.mutex_);
        if (held_) {
            --owner_.sockets_held_;
            owner_.sockets_closed_ += closed ? 1 : 0;
            owner_.news_.notify_all();
            held_ = false;
        }
    }

    scanner& owner_;
    bool held_ = true;
};

bool scanner::probe(std::uint32_t index, result* found) {
    link_canceller canceller;
    link_record link;
    link.timeout_seconds = chosen_.timeout_seconds;
    link.canceller = &canceller;
    const std::string text = address_text(chosen_.addresses.first + index);
    socket_slot slot(*this);
    // The connection's own limit bounds the connect; the deadline is set
    // once the query goes, and abandon() ends either at once.
    deadline bound(*this, &canceller, std::chrono::steady_clock::time_point::max());
    while (link_connect(&link, text.c_str()) != 0) {
        if (link.failure != link_failure::no_socket) {
            return false;
        }
        // Out of descriptors: another probe's socket will close soon, and
        // this address is tried again then. With none open, the shortage is
        // not the scan's own and waiting would be for ever.
        if (!slot.wait_for_a_close()) {
            if (!stopping_.load()) {
                std::lock_guard<std::mutex> lock(mutex_);
                failure_ = link_failure_text(&link);
            }
            stop();
            return false;
        }
    }
    found->address = chosen_.addresses.first + index;
    const auto started = std::chrono::steady_clock::now();
    reply_buffer reply(MOST_REPLY_BYTES, MOST_REPLY_WAITS * chosen_.timeout_seconds);
    // One deadline for the query and the whole reply, however it drips.
    bound.move_to(started +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(MOST_REPLY_WAITS * chosen_.timeout_seconds)));
    char chunk[CHUNK_BYTES];
    const bool replied =
        link_send(&link, "*IDN?\n", 6, 1) == 0 &&
        link_read_stream(&link, chunk, sizeof chunk, reply_buffer::take, &reply) == 0;
    found->milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - started)
                              .count();
    const link_failure failure = link.failure;
    link_disconnect(&link);
    if (!replied) {
        found->error = reason_for(failure, reply);
        return true;
    }
    const std::string_view words = reply.view();
    std::string identity(words.substr(0, words.find('\n')));
    while (!identity.empty() && identity.back() == '\r') {
        identity.pop_back();
    }
    if (identity.empty()) {
        found->error = "empty reply";
        return true;
    }
    found->identified = true;
    found->identity = std::move(identity);
    return true;
}

std::vector<result> scan_all(settings chosen) {
    scanner running(std::move(chosen));
    running.start();
    while (!running.wait(100)) {
    }
    return running.take_all();
}

}  // namespace scan
