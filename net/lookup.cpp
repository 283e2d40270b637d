// Name lookups bounded in time, on every platform: the system's lookup
// runs on a thread of its own, which the caller leaves behind when the
// limit passes. A lookup of a name that is already being looked up joins
// that one, so a name whose lookups hang holds one place, however often it
// is asked for, and cannot starve the lookups of other names.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "net/net.h"

namespace net {

namespace {

using clock = std::chrono::steady_clock;

// One lookup of one name under way, shared by every caller waiting for it
// and the thread that does it: whichever is left last frees it.
struct pending_lookup {
    std::mutex guard;
    std::condition_variable ended;
    bool done = false;
    lookup_result result = lookup_result::failed;
    std::vector<endpoint> found;
};

using lookup_key = std::pair<std::string, std::uint16_t>;

// The lookups going on, those left behind by their callers included.
struct lookups_in_flight {
    std::mutex guard;
    std::condition_variable freed;
    std::map<lookup_key, std::shared_ptr<pending_lookup>> by_name;
};

lookups_in_flight& in_flight() {
    // Never destroyed: a lookup left behind may end after main() returns.
    static auto* lookups = new lookups_in_flight;
    return *lookups;
}

// The next moment to look at a cancel request: every 50 ms, or the deadline.
clock::time_point next_look(clock::time_point deadline) {
    return std::min(deadline, clock::now() + std::chrono::milliseconds(50));
}

bool is_cancelled(const std::atomic<int>* cancelled) {
    return cancelled != nullptr && cancelled->load() != 0;
}

// The lookup, on its own thread: its result to every waiter, then its place
// given up.
void run_lookup(const lookup_key& key, const std::shared_ptr<pending_lookup>& lookup) {
    std::vector<endpoint> addresses;
    const lookup_result result = look_up_now(key.first, key.second, &addresses);
    {
        const std::lock_guard<std::mutex> lock(lookup->guard);
        lookup->result = result;
        lookup->found = std::move(addresses);
        lookup->done = true;
        lookup->ended.notify_all();
    }
    lookups_in_flight& lookups = in_flight();
    const std::lock_guard<std::mutex> lock(lookups.guard);
    const auto found = lookups.by_name.find(key);
    if (found != lookups.by_name.end() && found->second == lookup) {
        lookups.by_name.erase(found);
    }
    lookups.freed.notify_all();
}

// The lookup of `key` under way, joined, or a new one started when a place
// is free before the deadline. nullptr with `why` set otherwise.
std::shared_ptr<pending_lookup> join_or_start(const lookup_key& key, clock::time_point deadline,
                                              const std::atomic<int>* cancelled,
                                              lookup_result* why) {
    lookups_in_flight& lookups = in_flight();
    std::unique_lock<std::mutex> lock(lookups.guard);
    for (;;) {
        const auto found = lookups.by_name.find(key);
        if (found != lookups.by_name.end()) {
            return found->second;
        }
        if (lookups.by_name.size() < static_cast<std::size_t>(MOST_LOOKUPS)) {
            break;
        }
        if (is_cancelled(cancelled)) {
            *why = lookup_result::timed_out;  // the caller tells it apart
            return nullptr;
        }
        const auto slice = next_look(deadline);
        if (lookups.freed.wait_until(lock, slice) == std::cv_status::timeout && slice == deadline &&
            lookups.by_name.size() >= static_cast<std::size_t>(MOST_LOOKUPS)) {
            *why = lookup_result::busy;
            return nullptr;
        }
    }
    auto lookup = std::make_shared<pending_lookup>();
    try {
        std::thread(run_lookup, key, lookup).detach();
    } catch (const std::system_error&) {
        *why = lookup_result::failed;
        return nullptr;
    }
    lookups.by_name.emplace(key, lookup);
    return lookup;
}

}  // namespace

lookup_result look_up(const std::string& host, std::uint16_t port, int timeout_milliseconds,
                      std::vector<endpoint>* found, const std::atomic<int>* cancelled) {
    endpoint numeric;
    if (numeric_endpoint(host, port, &numeric)) {
        *found = {numeric};
        return lookup_result::found;
    }
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_milliseconds);
    lookup_result why = lookup_result::failed;
    const std::shared_ptr<pending_lookup> lookup =
        join_or_start({host, port}, deadline, cancelled, &why);
    if (lookup == nullptr) {
        return why;
    }
    std::unique_lock<std::mutex> lock(lookup->guard);
    while (!lookup->done) {
        if (is_cancelled(cancelled)) {
            return lookup_result::timed_out;  // the caller tells it apart
        }
        const auto slice = next_look(deadline);
        if (!lookup->ended.wait_until(lock, slice, [&lookup] { return lookup->done; }) &&
            slice == deadline) {
            return lookup_result::timed_out;
        }
    }
    *found = lookup->found;
    return lookup->result;
}

}  // namespace net
