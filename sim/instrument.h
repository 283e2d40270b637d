// The simulated oscilloscope's command set: what it answers to each message.
// No sockets here: a message goes in, a reply (or none) comes out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace sim {

constexpr std::string_view DEFAULT_IDENTITY = "ZELQUIP,SIMULATED-SCOPE,SIM00001,0.1.0";
constexpr std::uint64_t DEFAULT_POINTS = 10000;
/// A definite-length block carries at most 9 length digits.
constexpr std::uint64_t MOST_POINTS = 999999999;

/// Sample `index` of the simulated waveform: a triangle wave, so that tests
/// can check every byte of a reply of any length.
std::uint8_t waveform_sample(std::uint64_t index);

/// A reply: a text, then `samples` waveform samples, then a closing text. The
/// samples are made as they are sent, so no reply is ever held whole.
struct reply_body {
    std::string head;
    std::uint64_t samples = 0;
    std::string tail;

    std::uint64_t size() const { return head.size() + samples + tail.size(); }
    /// Copies `length` bytes from `offset` on into `out`.
    void copy(std::uint64_t offset, std::size_t length, char* out) const;
};

struct instrument_settings {
    std::string identity = std::string(DEFAULT_IDENTITY);
    std::uint64_t points = DEFAULT_POINTS;
};

/// One connection's instrument: its own error queue and status register.
class instrument {
public:
    explicit instrument(instrument_settings settings) : settings_(std::move(settings)) {}

    /// Carries out one message (case-insensitive, a trailing line feed
    /// optional). The reply for a query the instrument knows; nothing for a
    /// command, or for a query it does not know (as a real one, it stays
    /// silent and records the error).
    std::optional<reply_body> handle(std::string_view message);

    /// Errors waiting in the queue.
    std::size_t errors_waiting() const { return errors_.size(); }

private:
    void push_error(std::string error);

    instrument_settings settings_;
    std::deque<std::string> errors_;
    int event_status_ = 0;
};

/// True when a message is a query, one that expects a reply.
bool is_query(std::string_view message);

}  // namespace sim
