// A plain blocking TCP client for tests that play the program's side of the
// wire by hand: raw bytes out, framed replies in, every wait bounded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testkit {

struct received_block {
    std::uint8_t flags = 0;
    std::uint8_t mark = 0;
    std::uint8_t reserved[2] = {};
    std::string data;
};

class raw_client {
public:
    /// Connects to address:1861; throws when it cannot within 3 s.
    explicit raw_client(const std::string& address);
    ~raw_client();
    raw_client(const raw_client&) = delete;
    raw_client& operator=(const raw_client&) = delete;

    /// Sends the bytes as they are; false when the connection failed.
    bool send_raw(const std::string& bytes);
    /// Sends `text` as one block that ends the message.
    bool send_message(const std::string& text);

    /// Reads the blocks of one reply message, waiting at most `limit_seconds`
    /// for each piece. nullopt when it did not come whole.
    std::optional<std::vector<received_block>> read_reply(double limit_seconds = 3);
    /// The data of one reply message, joined.
    std::optional<std::string> read_reply_data(double limit_seconds = 3);

    /// True when the peer closed (or reset) the connection within the limit.
    bool closed_by_peer(double limit_seconds = 3);

private:
    bool read_exact(char* place, std::size_t length, double limit_seconds);
    std::intptr_t socket_ = -1;
};

}  // namespace testkit
