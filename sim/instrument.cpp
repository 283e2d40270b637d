/*
 * Answers the simulated instrument's messages, either with the built-in command set or with a
 * described instrument's dialogues and properties, plus the common status and error commands in
 * both cases. handle holds the shared state's lock for the whole message, so push_error, common,
 * set_register and status_byte all run under it and touch the error queue and registers directly.
 * A reply's waveform part points into a wave_table built once and laid out twice over, so
 * reply_body::copy can stream any slice of it.
 */
#include "instrument.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace sim {

namespace {

// The queue holds at most this many entries, the last of them being the overflow error.
constexpr std::size_t MOST_ERRORS = 20;
// The standard event status register's bits.
constexpr int OPERATION_COMPLETE_BIT = 0x01;
constexpr int QUERY_ERROR_BIT = 0x04;
constexpr int DEVICE_ERROR_BIT = 0x08;
constexpr int EXECUTION_ERROR_BIT = 0x10;
constexpr int COMMAND_ERROR_BIT = 0x20;
// The status byte's: an error waiting, an event the event enable register
// lets through, and the request for service that sums them up.
constexpr int ERROR_AVAILABLE_BIT = 0x04;
constexpr int EVENT_SUMMARY_BIT = 0x20;
constexpr int SERVICE_REQUEST_BIT = 0x40;
constexpr std::uint64_t TRIANGLE_PERIOD = 250;
constexpr double NOISE = 0.02;  // of full scale
constexpr std::uint64_t FREE_RUNNING_NOISE_SAMPLES = 65536;

// The same small noise for a phase every time: a hash of it, in [-1, 1].
double noise_at(std::uint64_t phase) {
    // Mixes the phase's bits so that nearby phases give unrelated values; the top 53 bits then
    // scale to [0, 1) and are stretched to [-1, 1).
    std::uint64_t x = phase + 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    x ^= x >> 31;
    return static_cast<double>(x >> 11) / static_cast<double>(1ull << 53) * 2 - 1;
}

// A value from -1 to 1 as a sample of `format`: integers spread over their
// range (unsigned ones about their middle), floats as they are.
double full_scale(double value, const samples::sample_type& format) {
    const int width = 8 * format.bytes;
    switch (format.is) {
        case samples::sample_type::kind::signed_integer:
            return value * (std::ldexp(1.0, width - 1) - 1);
        case samples::sample_type::kind::unsigned_integer:
            // Centred on 2^(width-1), so for uint8 a value of 0 maps to 128 and 1 maps to 255.
            return std::ldexp(1.0, width - 1) + value * (std::ldexp(1.0, width - 1) - 1);
        case samples::sample_type::kind::floating:
            break;
    }
    return value;
}

// Trims blanks at both ends and upper-cases the rest; blanks inside, such as between *ESE and its
// value, stay.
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

// The event status bit an error sets, by the hundreds of its number: -1xx
// command, -2xx execution, -3xx device-specific, -4xx query errors.
int event_bit_of(const std::string& error) {
    // atoi reads the leading number, so "-113,..." gives -113 and -(-113)/100 is 1; "-350,..."
    // gives 3, which falls to the default device-specific bit.
    const int number = std::atoi(error.c_str());
    switch (-number / 100) {
        case 1:
            return COMMAND_ERROR_BIT;
        case 2:
            return EXECUTION_ERROR_BIT;
        case 4:
            return QUERY_ERROR_BIT;
        default:
            return DEVICE_ERROR_BIT;
    }
}

instrument_settings with_state(instrument_settings settings) {
    // Makes sure a state exists before the instrument binds state_ to it.
    if (settings.state == nullptr) {
        settings.state = std::make_shared<instrument_state>();
    }
    return settings;
}

}  // namespace

wave_table::wave_table(const wave_settings& settings) {
    const samples::sample_type& format = settings.format;
    const auto size = static_cast<std::uint64_t>(format.bytes);
    const bool triangle = settings.is == wave_settings::shape::triangle;
    // The sine's period in samples: 400 Hz gives llround(1e6 / 400) = 2500, and it is never below
    // 2.
    const std::uint64_t cycle =
        triangle ? TRIANGLE_PERIOD
                 : std::max<std::uint64_t>(2, static_cast<std::uint64_t>(std::llround(
                                                  SAMPLES_PER_SECOND / settings.frequency_hz)));
    // A free-running wave's noise runs over some 65,536 samples, a whole
    // number of the wave's periods, before it repeats.
    const std::uint64_t period =
        settings.free_running && !triangle
            ? cycle * std::max<std::uint64_t>(1, FREE_RUNNING_NOISE_SAMPLES / cycle)
            : cycle;
    // A free-running 400 Hz sine gets 2500 * (65536 / 2500) = 2500 * 26 = 65000 samples here,
    // times the sample's bytes.
    period_bytes_ = period * size;
    bytes_.assign(2 * period_bytes_, '\0');
    auto* out = reinterpret_cast<unsigned char*>(bytes_.data());
    for (std::uint64_t phase = 0; phase < period; ++phase) {
        double value = 0;
        if (triangle) {
            // The bytes of old, as they are, in a sample of one byte.
            value =
                static_cast<double>(phase < period / 2 ? 3 + 2 * phase : 3 + 2 * (period - phase));
            // Phase 0 gives 3 and phase 1 gives 5, rising by 2 up to the middle and falling after
            // it, so phase 249 gives 5 again. A one-byte sample stores the value as a raw byte,
            // whatever the format's kind.
            if (size == 1) {
                out[phase] = static_cast<unsigned char>(value);
                continue;
            }
        } else {
            // The sine uses the phase within one cycle and the noise the whole phase, so a
            // free-running table repeats the sine every cycle but the noise only once per table.
            const double angle = 2 * 3.14159265358979323846 * static_cast<double>(phase % cycle) /
                                 static_cast<double>(cycle);
            value = full_scale(
                std::clamp(settings.amplitude * std::sin(angle) + NOISE * noise_at(phase), -1.0,
                           1.0),
                format);
        }
        samples::store_sample(value, format, out + phase * size);
    }
    // The second copy of the period lets from(phase) be read for a full period from any phase.
    std::memcpy(out + period_bytes_, out, period_bytes_);
}

std::uint8_t waveform_sample(std::uint64_t index) {
    // Built once, on the first call, from the default settings: a 400 Hz int8 sine of 2500 bytes.
    static const wave_table table{wave_settings{}};
    return static_cast<std::uint8_t>(*table.from(index % table.period_bytes()));
}

instrument::instrument(instrument_settings settings)
    : settings_(with_state(std::move(settings))), state_(*settings_.state) {
    if (settings_.table == nullptr) {
        // Built here only when the settings bring no table; a table that is given is shared as it
        // is.
        settings_.table = std::make_shared<const wave_table>(settings_.wave);
    }
    const std::lock_guard<std::mutex> hold(state_.guard);
    // Every connection shares the state, so the first instrument built fills the property values
    // from the file; later ones see properties_set and keep whatever earlier connections set.
    if (settings_.described && !state_.properties_set) {
        for (const instrument_file::property& each : settings_.described->properties) {
            state_.property_values.push_back(each.initial);
        }
    }
    state_.properties_set = true;
}

std::size_t instrument::errors_waiting() const {
    const std::lock_guard<std::mutex> hold(state_.guard);
    return state_.errors.size();
}

void reply_body::copy(std::uint64_t offset, std::size_t length, char* out) const {
    // The bytes of one part, from `offset` within it on; `offset` is then
    // taken past the part.
    const auto copy_part = [&](std::uint64_t part_size, const auto& copy_from) {
        // Example: with head "#510000" (7 bytes), offset 5 and length 10, this takes 2 bytes,
        // leaving offset 7 and length 8, and the line below then makes offset 0 for the data.
        if (length > 0 && offset < part_size) {
            const std::size_t take = std::min<std::uint64_t>(length, part_size - offset);
            copy_from(offset, take, out);
            out += take;
            offset += take;
            length -= take;
        }
        // A part lying wholly before offset is skipped by its size, so offset stays relative to
        // the next part.
        offset -= std::min(offset, part_size);
    };
    const auto from_text = [](const std::string& text) {
        return [&text](std::uint64_t at, std::size_t take, char* into) {
            std::memcpy(into, text.data() + at, take);
        };
    };
    copy_part(head.size(), from_text(head));
    if (held) {
        copy_part(held->size(), from_text(*held));
    }
    copy_part(data_bytes, [this](std::uint64_t at, std::size_t take, char* into) {
        // The table holds a period twice over: any run of up to one period
        // comes from it in one piece.
        const std::uint64_t period = wave->period_bytes();
        while (take > 0) {
            // Pieces of at most one period stay inside the doubled table from any start below the
            // period.
            const std::size_t piece = std::min<std::uint64_t>(take, period);
            std::memcpy(into, wave->from((at + wave_start) % period), piece);
            into += piece;
            at += piece;
            take -= piece;
        }
    });
    copy_part(tail.size(), from_text(tail));
}

bool is_query(std::string_view message) { return message.find('?') != std::string_view::npos; }

void instrument::push_error(std::string error) {
    state_.event_status |= event_bit_of(error);
    // At 18 queued errors this one makes 19. At 19 the overflow entry is queued instead, making
    // 20, and from 20 on errors are dropped, though their event bit is still set.
    if (state_.errors.size() + 1 < MOST_ERRORS) {
        state_.errors.push_back(std::move(error));
    } else if (state_.errors.size() + 1 == MOST_ERRORS) {
        state_.errors.push_back("-350,\"Queue overflow\"");
    }
}

int instrument::status_byte() const {
    int status = 0;
    if (!state_.errors.empty()) {
        status |= ERROR_AVAILABLE_BIT;
    }
    if ((state_.event_status & state_.event_enable) != 0) {
        status |= EVENT_SUMMARY_BIT;
    }
    // The request bit itself is left out, so it is set whenever an enabled error or summary bit is
    // set.
    if ((status & state_.service_enable & ~SERVICE_REQUEST_BIT) != 0) {
        status |= SERVICE_REQUEST_BIT;
    }
    return status;
}

std::optional<std::optional<reply_body>> instrument::set_register(const std::string& command) {
    using reply = std::optional<reply_body>;
    const bool event = command.rfind("*ESE ", 0) == 0;
    if (!event && command.rfind("*SRE ", 0) != 0) {
        // An outer nullopt means this is not a register command and the caller falls through; an
        // engaged outer with no reply means it was handled.
        return std::nullopt;
    }
    const std::string value = command.substr(5);
    char* end = nullptr;
    const long number = std::strtol(value.c_str(), &end, 10);
    // strtol would skip leading blanks, so a value that starts with one, as in "*ESE  5", is
    // refused here. "5X" fails on end, and an empty value fails on the first test.
    if (value.empty() || *end != '\0' || std::isspace(static_cast<unsigned char>(value[0]))) {
        push_error("-104,\"Data type error\"");
    } else if (number < 0 || number > 255) {
        push_error("-222,\"Data out of range\"");
    } else if (event) {
        state_.event_enable = static_cast<int>(number);
    } else {
        // The request for service is no condition it can be asked for.
        state_.service_enable = static_cast<int>(number) & ~SERVICE_REQUEST_BIT;
    }
    return reply();
}

std::optional<std::optional<reply_body>> instrument::common(const std::string& command) {
    using reply = std::optional<reply_body>;
    if (command == "*IDN?") {
        return reply(text_reply(settings_.identity));
    }
    if (command == "*RST") {
        // The settings as they were at power on; the status registers stay.
        if (settings_.described) {
            for (std::size_t i = 0; i < state_.property_values.size(); ++i) {
                state_.property_values[i] = settings_.described->properties[i].initial;
            }
        }
        return reply();
    }
    if (command == "*CLS") {
        state_.errors.clear();
        state_.event_status = 0;
        return reply();
    }
    // Every operation is complete once its message has been taken.
    if (command == "*OPC?" || command == "*TST?") {
        return reply(text_reply(command == "*OPC?" ? "1" : "0"));
    }
    if (command == "*OPC" || command == "*WAI") {
        state_.event_status |= command == "*OPC" ? OPERATION_COMPLETE_BIT : 0;
        return reply();
    }
    if (command == "*ESR?") {
        // Reading the register clears it.
        const int value = state_.event_status;
        state_.event_status = 0;
        return reply(text_reply(std::to_string(value)));
    }
    if (command == "*ESE?" || command == "*SRE?" || command == "*STB?") {
        const int value = command == "*ESE?"   ? state_.event_enable
                          : command == "*SRE?" ? state_.service_enable
                                               : status_byte();
        return reply(text_reply(std::to_string(value)));
    }
    if (command == "SYST:ERR?" || command == "SYSTEM:ERROR?" || command == "SYST:ERR:NEXT?" ||
        command == "SYSTEM:ERROR:NEXT?") {
        if (state_.errors.empty()) {
            return reply(text_reply("0,\"No error\""));
        }
        std::string error = std::move(state_.errors.front());
        state_.errors.pop_front();
        return reply(text_reply(std::move(error)));
    }
    return set_register(command);
}

std::optional<reply_body> instrument::handle(std::string_view message) {
    const std::lock_guard<std::mutex> hold(state_.guard);
    if (settings_.described) {
        return handle_described(message);
    }
    const std::string command = normalise(message);
    // An engaged result means a common command, and its inner optional holds the reply or none.
    if (auto known = common(command)) {
        return std::move(*known);
    }
    if (command == "WAV:DATA?" || command == "WAVEFORM:DATA?") {
        const std::uint64_t bytes =
            settings_.points * static_cast<std::uint64_t>(settings_.wave.format.bytes);
        const std::string length = std::to_string(bytes);
        reply_body body;
        // The definite-length block header: 10000 int8 points give "#5" followed by "10000", so
        // "#510000".
        body.head = "#" + std::to_string(length.size()) + length;
        body.wave = settings_.table;
        if (settings_.wave.free_running) {
            // Where the wave is now: a sample every microsecond.
            const auto samples_since = std::chrono::duration_cast<std::chrono::microseconds>(
                                           std::chrono::steady_clock::now() - state_.started)
                                           .count();
            const auto size = static_cast<std::uint64_t>(settings_.wave.format.bytes);
            // The start byte moves with elapsed time: 3 seconds at int8 is 3000000 bytes, taken
            // modulo the table's period in bytes.
            body.wave_start =
                static_cast<std::uint64_t>(samples_since) * size % settings_.table->period_bytes();
        }
        body.data_bytes = bytes;
        body.tail = "\n";
        return body;
    }
    // Anything else, query or command, gets no reply and queues this error.
    push_error("-113,\"Undefined header\"");
    return std::nullopt;
}

// The file's dialogues first, then its properties, then the common
// commands; anything else queues the file's error for an unknown command.
std::optional<reply_body> instrument::handle_described(std::string_view message) {
    using namespace instrument_file;
    const instrument_description& described = *settings_.described;
    const message_parts parts = split_message(message);
    for (const dialogue& each : described.dialogues) {
        if (each.header.matches(parts.header) && same_arguments(each.arguments, parts.arguments)) {
            // A matched command dialogue sends nothing.
            if (!each.header.is_query()) {
                return std::nullopt;
            }
            reply_body body;
            // The reply goes out as the file gives it, with no line feed added, after its delay.
            body.held = each.reply;
            body.delay_seconds = each.delay_seconds;
            return body;
        }
    }
    for (std::size_t i = 0; i < described.properties.size(); ++i) {
        const property& each = described.properties[i];
        // A header with arguments can only set a property, and one without can only read it.
        if (!parts.arguments.empty() && each.set.matches(parts.header)) {
            std::string kept;
            // accepts decides the stored value; a refused value leaves the old one in place and
            // queues the property's own error.
            if (accepts(each, parts.arguments, &kept)) {
                state_.property_values[i] = kept;
            } else {
                push_error(each.error);
            }
            return std::nullopt;
        }
        if (parts.arguments.empty() && each.query.matches(parts.header)) {
            return text_reply(state_.property_values[i]);
        }
    }
    // The common commands are tried only after the file's own entries, so a file's dialogue for
    // *IDN? wins.
    if (auto known = common(normalise(message))) {
        return std::move(*known);
    }
    push_error(described.unknown_error);
    return std::nullopt;
}

}  // namespace sim
