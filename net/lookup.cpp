// Name lookups bounded in time, on every platform: the system's lookup
// runs on a thread of its own, which the caller leaves behind when the
// limit passes.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "net/net.h"

namespace net {

namespace {

// The lookups going on, those left behind by their callers included.
struct lookups_in_flight {
    std::mutex guard;
    std::condition_variable freed;
    int count = 0;
};

lookups_in_flight& in_flight() {
    // Never destroyed: a lookup left behind may end after main() returns.
    static auto* lookups = new lookups_in_flight;
    return *lookups;
}

void end_lookup() {
    lookups_in_flight& lookups = in_flight();
    const std::lock_guard<std::mutex> lock(lookups.guard);
    --lookups.count;
    lookups.freed.notify_all();
}

}  // namespace

lookup_result look_up(const std::string& host, std::uint16_t port, int timeout_milliseconds,
                      std::vector<endpoint>* found, const std::atomic<int>* cancelled) {
    endpoint numeric;
    if (numeric_endpoint(host, port, &numeric)) {
        *found = {numeric};
        return lookup_result::found;
    }
    // Shared by the caller and the lookup: whichever is left last frees it.
    struct shared {
        std::mutex guard;
        std::condition_variable ended;
        bool done = false;
        lookup_result result = lookup_result::failed;
        std::vector<endpoint> found;
    };
    const auto state = std::make_shared<shared>();
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_milliseconds);
    {
        lookups_in_flight& lookups = in_flight();
        std::unique_lock<std::mutex> lock(lookups.guard);
        while (lookups.count >= MOST_LOOKUPS) {
            if (cancelled != nullptr && cancelled->load() != 0) {
                return lookup_result::timed_out;  // the caller tells it apart
            }
            const auto slice = std::min(
                deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
            if (lookups.freed.wait_until(lock, slice) == std::cv_status::timeout &&
                slice == deadline && lookups.count >= MOST_LOOKUPS) {
                return lookup_result::busy;
            }
        }
        ++lookups.count;
    }
    try {
        std::thread([state, host, port] {
            std::vector<endpoint> addresses;
            const lookup_result result = look_up_now(host, port, &addresses);
            {
                const std::lock_guard<std::mutex> lock(state->guard);
                state->result = result;
                state->found = std::move(addresses);
                state->done = true;
                state->ended.notify_all();
            }
            end_lookup();
        }).detach();
    } catch (const std::system_error&) {
        end_lookup();
        return lookup_result::failed;
    }
    std::unique_lock<std::mutex> lock(state->guard);
    while (!state->done) {
        if (cancelled != nullptr && cancelled->load() != 0) {
            return lookup_result::timed_out;  // the caller tells it apart
        }
        const auto slice =
            std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
        if (!state->ended.wait_until(lock, slice, [&state] { return state->done; }) &&
            slice == deadline) {
            return lookup_result::timed_out;
        }
    }
    *found = std::move(state->found);
    return state->result;
}

}  // namespace net
