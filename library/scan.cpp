// Scans through the C interface: a session that hands the scan's results
// over in address order, and the scan in one call.
#include "link/scan.h"

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <system_error>

#include "connection.h"
#include "threads/threads.h"
#include "zelquip.h"

namespace {

// Each wait for news of a scan lasts at most this long, so that a cancel
// (which may come from a signal handler, and so cannot wake the wait) is
// seen soon after it is made.
constexpr int SCAN_LOOK_MILLISECONDS = 20;

}  // namespace

struct zq_scan_session {
    explicit zq_scan_session(scan::settings chosen) : running(std::move(chosen)) {}

    scan::scanner running;
    std::deque<scan::result> ready;  // taken from the scanner, in address order
    bool finished = false;
    std::atomic<int> cancelled{0};
    // The latest result's strings, which the caller's zq_scan_result points at.
    std::string address;
    scan::result latest;
    // Held by zq_scan_next, so that zq_scan_end from another thread waits
    // for it to return.
    std::mutex busy;

    int next(zq_scan_result* shown) {
        for (;;) {
            if (cancelled.load() != 0) {
                running.stop();
                return ZQ_CANCELLED;
            }
            if (!ready.empty()) {
                latest = std::move(ready.front());
                ready.pop_front();
                address = scan::address_text(latest.address);
                *shown = {address.c_str(), latest.identified ? latest.identity.c_str() : nullptr,
                          latest.error.c_str(), latest.milliseconds};
                return ZQ_OK;
            }
            if (finished) {
                return running.failure().empty() ? ZQ_DONE : ZQ_SYSTEM;
            }
            finished = running.wait(SCAN_LOOK_MILLISECONDS);
            for (scan::result& each : running.take_in_order()) {
                ready.push_back(std::move(each));
            }
        }
    }
};

extern "C" {

zq_scan_session* zq_scan_start(const char* range, double timeout_seconds, int parallel,
                               int* result) {
    int ignored = 0;
    int& told = result != nullptr ? *result : ignored;
    if (range == nullptr || !zq_internal::good_timeout(timeout_seconds)) {
        told = ZQ_BAD_ARGUMENT;
        return nullptr;
    }
    std::string why;
    const auto addresses = scan::parse_range(range, &why);
    if (!addresses) {
        told = ZQ_BAD_ADDRESS;
        return nullptr;
    }
    scan::settings chosen;
    chosen.addresses = *addresses;
    chosen.parallel = parallel > 0 ? parallel : 256;
    chosen.timeout_seconds = timeout_seconds;
    chosen.run_threads = [](int count, const std::function<void(int)>& work) {
        threads::run(count, scan::WORKER_STACK_BYTES, work);
    };
    auto* session = new (std::nothrow) zq_scan_session(std::move(chosen));
    if (session == nullptr) {
        told = ZQ_NO_MEMORY;
        return nullptr;
    }
    try {
        session->running.start();
    } catch (const std::system_error&) {
        // No thread to run the scan: nothing runs, and nothing is left.
        delete session;
        told = ZQ_SYSTEM;
        return nullptr;
    }
    told = ZQ_OK;
    return session;
}

int zq_scan_next(zq_scan_session* s, zq_scan_result* result) {
    if (s == nullptr || result == nullptr) {
        return ZQ_BAD_ARGUMENT;
    }
    const std::lock_guard<std::mutex> hold(s->busy);
    return s->next(result);
}

int zq_scan_cancel(zq_scan_session* s) {
    if (s == nullptr) {
        return ZQ_BAD_ARGUMENT;
    }
    s->cancelled.store(1);
    return ZQ_OK;
}

void zq_scan_end(zq_scan_session* s) {
    if (s == nullptr) {
        return;
    }
    // A zq_scan_next under way on another thread: it ends, and returns
    // before the session goes.
    if (!s->busy.try_lock()) {
        s->cancelled.store(1);
        s->busy.lock();
    }
    s->busy.unlock();
    s->running.abandon();
    delete s;
}

int zq_scan(const char* range, double timeout_seconds, int parallel, zq_scan_found found,
            void* context) {
    if (found == nullptr) {
        return ZQ_BAD_ARGUMENT;
    }
    int result = ZQ_OK;
    zq_scan_session* const session = zq_scan_start(range, timeout_seconds, parallel, &result);
    if (session == nullptr) {
        return result;
    }
    zq_scan_result shown{};
    while ((result = zq_scan_next(session, &shown)) == ZQ_OK) {
        if (found(context, &shown) != 0) {
            result = ZQ_CANCELLED;
            break;
        }
    }
    zq_scan_end(session);
    return result == ZQ_DONE ? ZQ_OK : result;
}

}  // extern "C"
