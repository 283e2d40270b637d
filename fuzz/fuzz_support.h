// What the fuzz targets share: an independent reading of a reply stream, to
// check the code under test against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

/// How a record reads headers: as link_state does (a block of length 0 or
/// less ends the message) or strictly (a negative length or a header without
/// the data flag fails the read; an empty block ends it only with the end
/// flag).
enum class headers { lenient, strict };

/// A reply stream read block by block as the link reads it: the data of every
/// block up to the one that ends the message.
struct reference_reply {
    std::string data;       // the data bytes, joined
    bool ended = false;     // the message ended within the stream
    bool strict_ok = true;  // no negative length and no header without the data flag
};

inline reference_reply read_reference(const std::string& stream, headers reading) {
    reference_reply reply;
    std::size_t at = 0;
    while (at + 8 <= stream.size()) {
        const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(stream[at + i]); };
        const std::uint8_t flags = byte(0);
        const auto length = static_cast<std::int32_t>(
            (std::uint32_t{byte(4)} << 24) | (std::uint32_t{byte(5)} << 16) |
            (std::uint32_t{byte(6)} << 8) | std::uint32_t{byte(7)});
        const bool end_flag = (flags & 0x01) != 0;
        at += 8;
        if (length < 0 || (flags & 0x80) == 0) {
            reply.strict_ok = false;
            if (reading == headers::strict) {
                return reply;
            }
        }
        if (length <= 0) {
            if (reading == headers::strict && length == 0 && !end_flag) {
                continue;
            }
            reply.ended = true;
            return reply;
        }
        const std::size_t available = stream.size() - at;
        const std::size_t take = static_cast<std::size_t>(length) < available
                                     ? static_cast<std::size_t>(length)
                                     : available;
        reply.data.append(stream, at, take);
        at += take;
        if (take < static_cast<std::size_t>(length)) {
            return reply;
        }
        if (end_flag) {
            reply.ended = true;
            return reply;
        }
    }
    return reply;
}

/// The stream cut into pieces of `piece` bytes (the last one shorter).
inline std::vector<std::string> pieces(const std::string& stream, std::size_t piece) {
    std::vector<std::string> cut;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        cut.push_back(stream.substr(at, piece));
    }
    return cut;
}

}  // namespace fuzz
