// The simulated oscilloscope's command set: what it answers to each message.
// No sockets here: a message goes in, a reply (or none) comes out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sample_type.h"
#include "instrument_file/description.h"

namespace sim {

constexpr std::string_view DEFAULT_IDENTITY = "ZELQUIP,SIMULATED-SCOPE,SIM00001,0.1.0";
constexpr std::uint64_t DEFAULT_POINTS = 10000;
/// A definite-length block carries at most 9 length digits: the most bytes
/// of samples in a reply.
constexpr std::uint64_t MOST_POINTS = 999999999;

/// The simulated instrument takes a sample every microsecond.
constexpr double SAMPLES_PER_SECOND = 1e6;
constexpr double MOST_FREQUENCY = SAMPLES_PER_SECOND / 2;
/// The lowest frequency: a period of a million samples, which the wave's
/// table holds (twice over) in 16 MB of float64.
constexpr double LEAST_FREQUENCY = 1;

/// The waveform the instrument captures: by default a sine of 400 Hz (four
/// periods in 10,000 samples) at 0.8 of full scale, with a little noise that
/// is the same every time, as int8 samples. The triangle (3, 5, ..., 251,
/// ..., 5, one byte a sample, period 250) lets tests check every byte.
struct wave_settings {
    enum class shape { sine, triangle };
    shape is = shape::sine;
    double frequency_hz = 400;
    double amplitude = 0.8;  // of full scale; 1.0 for a float sample
    samples::sample_type format;
    // A free-running trigger: each trace starts where the wave is at the
    // moment it is asked for (a sample every microsecond since the
    // instrument started), over noise that does not repeat with each
    // period, so that traces taken one after another differ.
    bool free_running = false;
};

/// One period of the wave's bytes (for a free-running wave, as many periods
/// as its noise runs before it repeats), laid out twice, so that any run of
/// up to one period can be copied from any phase in one piece.
class wave_table {
public:
    explicit wave_table(const wave_settings& settings);

    std::uint64_t period_bytes() const { return period_bytes_; }
    /// The bytes from `phase` (below period_bytes()) on, one period of them.
    const char* from(std::uint64_t phase) const { return bytes_.data() + phase; }

private:
    std::uint64_t period_bytes_ = 0;
    std::string bytes_;
};

/// Byte `index` of the data of the default wave: for tests that check every
/// byte of a reply.
std::uint8_t waveform_sample(std::uint64_t index);

/// A reply: a text, then bytes held for every connection alike (an
/// instrument file's reply), then `data_bytes` bytes of the waveform, then a
/// closing text. What is shared is copied as it is sent, so no reply is
/// ever held once for each connection.
struct reply_body {
    std::string head;
    std::shared_ptr<const std::string> held;
    std::shared_ptr<const wave_table> wave;
    std::uint64_t wave_start = 0;  // the byte of the wave's table the data starts at
    std::uint64_t data_bytes = 0;
    std::string tail;
    double delay_seconds = 0;  // before the first block goes out

    std::uint64_t size() const {
        return head.size() + (held ? held->size() : 0) + data_bytes + tail.size();
    }
    /// Copies `length` bytes from `offset` on into `out`.
    void copy(std::uint64_t offset, std::size_t length, char* out) const;
};

/// What an instrument keeps from one command to the next: its error queue,
/// its status registers and its settings. It belongs to the instrument, so
/// every connection to it shares it, as with a real one.
struct instrument_state {
    std::mutex guard;
    std::deque<std::string> errors;
    int event_status = 0;    // the standard event status register (*ESR?)
    int event_enable = 0;    // *ESE
    int service_enable = 0;  // *SRE
    bool properties_set = false;
    std::vector<std::string> property_values;  // of the described instrument
    // When the instrument started: where a free-running wave is now.
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

struct instrument_settings {
    std::string identity = std::string(DEFAULT_IDENTITY);
    std::uint64_t points = DEFAULT_POINTS;
    wave_settings wave;
    /// The wave's table, made once for every connection (made from `wave`
    /// by the instrument when it is missing).
    std::shared_ptr<const wave_table> table;
    /// An instrument of one's own (--instrument FILE) in place of the
    /// built-in command set; the common commands stay.
    std::shared_ptr<const instrument_file::instrument_description> described;
    /// The instrument's state: every copy of the settings shares it, so
    /// the connections of one server share one instrument.
    std::shared_ptr<instrument_state> state = std::make_shared<instrument_state>();
};

/// The instrument as one connection sees it; its state (settings.state)
/// is shared with every other connection to it.
class instrument {
public:
    explicit instrument(instrument_settings settings);

    /// Carries out one message (case-insensitive, a trailing line feed
    /// optional). The reply for a query the instrument knows; nothing for a
    /// command, or for a query it does not know (as a real one, it stays
    /// silent and records the error).
    std::optional<reply_body> handle(std::string_view message);

    /// Errors waiting in the queue.
    std::size_t errors_waiting() const;

private:
    void push_error(std::string error);
    // The common commands, *IDN? to SYST:ERR?; nullopt when it is none.
    std::optional<std::optional<reply_body>> common(const std::string& command);
    // The common commands that set a register: *ESE n, *SRE n.
    std::optional<std::optional<reply_body>> set_register(const std::string& command);
    std::optional<reply_body> handle_described(std::string_view message);
    int status_byte() const;

    instrument_settings settings_;
    instrument_state& state_;
};

/// True when a message is a query, one that expects a reply.
bool is_query(std::string_view message);

}  // namespace sim
