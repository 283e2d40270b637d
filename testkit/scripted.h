// A scripted instrument for tests: a real server on loopback port 1861 that
// answers the n-th message of each connection with the n-th script, byte for
// byte, and keeps everything it received.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/server.h"

namespace testkit {

/// Some bytes, sent after a pause.
struct step {
    int delay_milliseconds = 0;
    std::string bytes;
};

/// What the instrument does once a script's steps are sent.
enum class then {
    serve_on,     // takes the next message
    close,        // closes in order
    reset,        // resets the connection
    hold,         // stays open and silent
    half_close,   // stops sending, stays open
    repeat_last,  // sends the last step again and again (its pause, then its bytes)
                  // until the client goes
};

struct script {
    std::vector<step> steps;
    then ending = then::serve_on;
};

/// A block header and its data; `length` defaults to the data's size.
std::string block(std::string_view data, bool end = true, std::int64_t length = -1,
                  std::uint8_t flags = 0);

/// A block header alone, with any flags and length (for headers that no
/// instrument sends).
std::string header(std::uint8_t flags, std::uint32_t length);

/// A script that answers with one block that ends the message.
script reply(std::string_view data);

class scripted_instrument {
public:
    scripted_instrument(const std::string& address, std::vector<script> scripts);

    /// Every byte received, over all connections, in arrival order.
    std::string received() const;
    /// Whole messages received, over all connections.
    std::vector<std::string> messages() const;
    /// Connections accepted so far.
    int connections() const { return server_->accepted(); }
    /// Waits up to 3 s for `count` connections to have been accepted (the
    /// server accepts a moment after the client's connect returns), then
    /// gives the number accepted.
    int wait_for_connections(int count) const;
    void stop() { server_->stop(); }

private:
    struct shared {
        mutable std::mutex mutex;
        std::string received;
        std::vector<std::string> messages;
        std::vector<script> scripts;
    };
    std::shared_ptr<shared> shared_;
    std::unique_ptr<sim::server> server_;
};

}  // namespace testkit
