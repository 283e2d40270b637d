// A whole reply's deadline for the web view: the wait for its first bytes,
// then a floor on its pace. Each piece of the reply is checked as it comes
// (the link bounds each wait between pieces), so an instrument that sends a
// byte a second is cut off within a wait or two of the deadline, and a page
// that waits on it waits that long and no longer.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "link/link.h"

namespace web {

class reply_deadline {
public:
    /// The pace a reply keeps on average after its first `timeout_seconds`:
    /// generous for any instrument that is sending, far above one that
    /// trickles.
    static constexpr double LEAST_BYTES_PER_SECOND = 64 * 1024;

    /// Passes each piece on to `sink` (with `context`) while the reply keeps
    /// to its deadline.
    reply_deadline(double timeout_seconds, link_reply_sink sink, void* context);

    /// A link_reply_sink, its context the deadline: -1 once it has passed.
    static int take(void* self, const char* data, int length);

    bool passed() const { return passed_; }
    /// "the reply stopped after N bytes: ..." once it has passed.
    std::string words() const;

private:
    std::chrono::steady_clock::time_point started_;
    double timeout_seconds_;
    link_reply_sink sink_;
    void* context_;
    std::size_t bytes_ = 0;
    bool passed_ = false;
};

}  // namespace web
