// Arbitrary bytes as a client's stream to the simulated instrument: its
// framing and its command set, as one connection would take them.
//
// Input: 1 byte piece size, then the stream.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/instrument.h"
#include "sim/server.h"
#include "wire/wire.h"

namespace {

void check(bool holds) {
    if (!holds) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::size_t piece = data[0] % 64 + 1;
    const char* stream = reinterpret_cast<const char*>(data) + 1;
    const std::size_t length = size - 1;

    wire::decoder parser(sim::MOST_MESSAGE_BYTES);
    sim::instrument_settings settings;
    settings.points = 300;
    sim::instrument scope(settings);
    std::vector<std::string> messages;
    std::size_t message_bytes = 0;
    wire::decoder::status status = wire::decoder::status::ok;
    for (std::size_t at = 0; at < length && status == wire::decoder::status::ok; at += piece) {
        messages.clear();
        status = parser.feed(stream + at, length - at < piece ? length - at : piece, messages);
        for (const std::string& message : messages) {
            check(message.size() <= sim::MOST_MESSAGE_BYTES);
            message_bytes += message.size();
            const auto reply = scope.handle(message);
            if (reply) {
                // Copied in pieces, the reply is exactly as long as it says.
                std::string copied(reply->size(), '\0');
                for (std::uint64_t offset = 0; offset < reply->size(); offset += 61) {
                    const std::size_t take =
                        reply->size() - offset < 61 ? reply->size() - offset : 61;
                    reply->copy(offset, take, copied.data() + offset);
                }
                check(copied.size() == reply->size());
            }
        }
    }
    // Messages hold only data: never more than the stream carried.
    check(message_bytes <= length);
    if (status != wire::decoder::status::ok) {
        // Once broken, the parser takes nothing more.
        messages.clear();
        check(parser.feed("\x81\x01\x00\x00\x00\x00\x00\x01x", 9, messages) == status);
        check(messages.empty());
    }
    return 0;
}
