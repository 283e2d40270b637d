#include "simulator.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "common/numbers.h"
#include "wire/wire.h"

namespace sim {

namespace {

using wire::HEADER_BYTES;

struct fault_name {
    std::string_view name;
    fault_kind kind;
    bool takes_value;
};

constexpr fault_name FAULTS[] = {
    {"silent", fault_kind::silent, false},
    {"slow", fault_kind::slow, true},
    {"split", fault_kind::split, false},
    {"blocks", fault_kind::blocks, true},
    {"oversize", fault_kind::oversize, false},
    {"close-header", fault_kind::close_header, false},
    {"close-data", fault_kind::close_data, false},
    {"stall", fault_kind::stall, false},
    {"reset", fault_kind::reset, false},
};

class simulator_session : public session {
public:
    simulator_session(const instrument_settings& settings, const fault& shape)
        : instrument_(adjust(settings, shape)), fault_(shape) {}

    void on_message(std::string_view message, channel& out) override {
        if (fault_.kind == fault_kind::silent) {
            return;
        }
        if (fault_.kind == fault_kind::reset && is_query(message)) {
            out.reset();
            return;
        }
        const std::optional<reply_body> reply = instrument_.handle(message);
        if (reply) {
            send_reply(*reply, out);
        }
    }

private:
    static instrument_settings adjust(instrument_settings settings, const fault& shape) {
        if (shape.kind == fault_kind::oversize &&
            settings.identity.size() + 1 < OVERSIZE_IDENTITY_BYTES) {
            settings.identity.resize(OVERSIZE_IDENTITY_BYTES - 1, ' ');
        }
        return settings;
    }

    void send_reply(const reply_body& reply, channel& out) {
        if (reply.delay_seconds > 0 &&
            !out.pause(std::chrono::milliseconds(std::llround(reply.delay_seconds * 1000)))) {
            return;
        }
        const std::uint64_t total = reply.size();
        const std::size_t most =
            fault_.kind == fault_kind::blocks ? fault_.block_bytes : DEFAULT_BLOCK_BYTES;
        std::uint64_t offset = 0;
        do {
            const std::size_t length =
                static_cast<std::size_t>(std::min<std::uint64_t>(most, total - offset));
            const bool last = offset + length == total;
            buffer_.clear();
            const wire::header header = wire::make_header(static_cast<std::uint32_t>(length), last);
            buffer_.assign(reinterpret_cast<const char*>(&header), HEADER_BYTES);
            buffer_.resize(HEADER_BYTES + length);
            reply.copy(offset, length, buffer_.data() + HEADER_BYTES);
            if (!send_block(out)) {
                return;
            }
            offset += length;
        } while (offset < total);
    }

    // Sends the block in buffer_ as the fault shapes it; false when the
    // connection is gone or the fault ended it.
    bool send_block(channel& out) {
        const std::size_t data_bytes = buffer_.size() - HEADER_BYTES;
        switch (fault_.kind) {
            case fault_kind::slow:
                return out.pause(std::chrono::milliseconds(std::llround(fault_.seconds * 1000))) &&
                       out.write(buffer_);
            case fault_kind::split:
                for (const char byte : buffer_) {
                    if (!out.write(&byte, 1)) {
                        return false;
                    }
                }
                return true;
            case fault_kind::close_header:
                out.write(buffer_.data(), HEADER_BYTES / 2);
                out.close();
                return false;
            case fault_kind::close_data:
                out.write(buffer_.data(), HEADER_BYTES + data_bytes / 2);
                out.close();
                return false;
            case fault_kind::stall:
                out.write(buffer_.data(), HEADER_BYTES + data_bytes / 2);
                out.hold();
                out.close();
                return false;
            default:
                return out.write(buffer_);
        }
    }

    instrument instrument_;
    fault fault_;
    std::string buffer_;
};

}  // namespace

std::optional<fault> parse_fault(std::string_view text, std::string* error) {
    const std::size_t equals = text.find('=');
    const std::string_view name = text.substr(0, equals);
    const std::string_view value =
        equals == std::string_view::npos ? std::string_view() : text.substr(equals + 1);
    for (const fault_name& known : FAULTS) {
        if (known.name != name) {
            continue;
        }
        if (known.takes_value != (equals != std::string_view::npos)) {
            *error = known.takes_value ? "fault '" + std::string(name) + "' needs a value, as " +
                                             std::string(name) + "=N"
                                       : "fault '" + std::string(name) + "' takes no value";
            return std::nullopt;
        }
        fault made;
        made.kind = known.kind;
        if (known.kind == fault_kind::slow) {
            const auto seconds = numbers::parse_seconds(value, 3600, true);
            if (!seconds) {
                *error = "slow=SECONDS needs a number of seconds from 0 to 3600, not '" +
                         std::string(value) + "'";
                return std::nullopt;
            }
            made.seconds = *seconds;
        } else if (known.kind == fault_kind::blocks) {
            const auto bytes = numbers::parse_count(value, static_cast<int>(MOST_MESSAGE_BYTES));
            if (!bytes) {
                *error = "blocks=N needs a block size from 1 to 1048576 bytes, not '" +
                         std::string(value) + "'";
                return std::nullopt;
            }
            made.block_bytes = static_cast<std::size_t>(*bytes);
        }
        return made;
    }
    *error =
        "unknown fault '" + std::string(text) + "' (known: " + std::string(fault_names()) + ")";
    return std::nullopt;
}

std::string_view fault_names() {
    return "silent, slow=SECONDS, split, blocks=N, oversize, close-header, close-data, stall, "
           "reset";
}

std::unique_ptr<session> make_simulator_session(const instrument_settings& settings,
                                                const fault& shape) {
    return std::make_unique<simulator_session>(settings, shape);
}

}  // namespace sim
