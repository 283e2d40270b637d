#include "instrument.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

namespace sim {

namespace {

constexpr std::size_t MOST_ERRORS = 20;
constexpr int COMMAND_ERROR_BIT = 0x20;  // set in the event status register
constexpr std::uint64_t WAVE_PERIOD = 250;

// One period of the wave, laid out twice so that any run of up to one period
// can be copied from any phase in one piece.
const std::array<std::uint8_t, 2 * WAVE_PERIOD>& wave_table() {
    static const std::array<std::uint8_t, 2 * WAVE_PERIOD> table = [] {
        std::array<std::uint8_t, 2 * WAVE_PERIOD> made{};
        for (std::uint64_t i = 0; i < made.size(); ++i) {
            const std::uint64_t phase = i % WAVE_PERIOD;
            made[i] = static_cast<std::uint8_t>(
                phase < WAVE_PERIOD / 2 ? 3 + 2 * phase : 3 + 2 * (WAVE_PERIOD - phase));
        }
        return made;
    }();
    return table;
}

std::string normalise(std::string_view message) {
    while (!message.empty() && std::isspace(static_cast<unsigned char>(message.back()))) {
        message.remove_suffix(1);
    }
    while (!message.empty() && std::isspace(static_cast<unsigned char>(message.front()))) {
        message.remove_prefix(1);
    }
    std::string upper(message);
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return upper;
}

reply_body text_reply(std::string text) {
    reply_body body;
    body.head = std::move(text) + "\n";
    return body;
}

}  // namespace

std::uint8_t waveform_sample(std::uint64_t index) { return wave_table()[index % WAVE_PERIOD]; }

void reply_body::copy(std::uint64_t offset, std::size_t length, char* out) const {
    while (length > 0 && offset < head.size()) {
        const std::size_t take = std::min<std::uint64_t>(length, head.size() - offset);
        std::memcpy(out, head.data() + offset, take);
        out += take;
        offset += take;
        length -= take;
    }
    offset -= std::min<std::uint64_t>(offset, head.size());
    const auto& table = wave_table();
    while (length > 0 && offset < samples) {
        const std::uint64_t phase = offset % WAVE_PERIOD;
        const std::size_t take = std::min<std::uint64_t>({length, samples - offset, WAVE_PERIOD});
        std::memcpy(out, table.data() + phase, take);
        out += take;
        offset += take;
        length -= take;
    }
    offset -= std::min(offset, samples);
    if (length > 0 && offset < tail.size()) {
        std::memcpy(out, tail.data() + offset,
                    std::min<std::uint64_t>(length, tail.size() - offset));
    }
}

bool is_query(std::string_view message) { return message.find('?') != std::string_view::npos; }

void instrument::push_error(std::string error) {
    event_status_ |= COMMAND_ERROR_BIT;
    if (errors_.size() + 1 < MOST_ERRORS) {
        errors_.push_back(std::move(error));
    } else if (errors_.size() + 1 == MOST_ERRORS) {
        errors_.push_back("-350,\"Queue overflow\"");
    }
}

std::optional<reply_body> instrument::handle(std::string_view message) {
    const std::string command = normalise(message);
    if (command == "*IDN?") {
        return text_reply(settings_.identity);
    }
    if (command == "*RST") {
        return std::nullopt;
    }
    if (command == "*CLS") {
        errors_.clear();
        event_status_ = 0;
        return std::nullopt;
    }
    if (command == "*OPC?") {
        return text_reply("1");
    }
    if (command == "*ESR?") {
        const int value = event_status_;
        event_status_ = 0;
        return text_reply(std::to_string(value));
    }
    if (command == "SYST:ERR?" || command == "SYSTEM:ERROR?" || command == "SYST:ERR:NEXT?" ||
        command == "SYSTEM:ERROR:NEXT?") {
        if (errors_.empty()) {
            return text_reply("0,\"No error\"");
        }
        std::string error = std::move(errors_.front());
        errors_.pop_front();
        return text_reply(std::move(error));
    }
    if (command == "WAV:DATA?" || command == "WAVEFORM:DATA?") {
        const std::string length = std::to_string(settings_.points);
        reply_body body;
        body.head = "#" + std::to_string(length.size()) + length;
        body.samples = settings_.points;
        body.tail = "\n";
        return body;
    }
    push_error("-113,\"Undefined header\"");
    return std::nullopt;
}

}  // namespace sim
