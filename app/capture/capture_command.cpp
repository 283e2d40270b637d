/*
 * Captures the same query from several instruments for a set number of rounds into one NetCDF
 * file. capture_run opens a session per target, and its first round asks each instrument for *IDN?
 * and then the query. Targets whose first round fails are reported and left out, and the file's
 * layout is built from the rest, using the identity and trace length each returned. Every later
 * round runs take_trace for each kept instrument through threads::run; record then appends the
 * round's time and traces, marking newly failed instruments lost for good and writing empty values
 * for them. A trace whose length differs from its first ends the run. An interrupt action gives up
 * every session, and capture_all checks for interrupts after each round.
 */
#include "capture_command.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/exchange/exit_status.h"
#include "app/exchange/session.h"
#include "app/platform/files.h"
#include "app/platform/interrupts.h"
#include "app/platform/terminal.h"
#include "common/text.h"
#include "link/ieee_block.h"
#include "link/reply_buffer.h"
#include "netcdf_file.h"
#include "threads/threads.h"

namespace capture_command {

namespace {

using clock_type = std::chrono::steady_clock;
using exchange::instrument_session;

// Stack size of each worker that run_round starts.
constexpr std::size_t WORKER_STACK_BYTES = 256 * 1024;
// During the loop the file is synced at most about once per second, and once more after the last
// round.
constexpr double SYNC_EVERY_SECONDS = 1;
// The meter redraws at most once per 0.2 s, however fast rounds finish.
constexpr double PROGRESS_EVERY_SECONDS = 0.2;
// The meter line is padded to this width so a shorter line fully covers a longer one drawn before
// it.
constexpr int PROGRESS_COLUMNS = 64;

double seconds_between(clock_type::time_point from, clock_type::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// Every message goes to standard error as one line, prefixed with the program name.
void say(const std::string& text) { std::fprintf(stderr, "zelquip: %s\n", text.c_str()); }

// One target: its connection, what it is, and its trace of this round.
struct instrument {
    std::string target;
    std::string name;  // its variable in the file
    // Owned here; capture_run::run closes it after the capture, whatever the outcome.
    std::unique_ptr<instrument_session> session;
    std::string identity;
    std::uint64_t trace_bytes = 0;  // of its first trace: every one must match
    // Reused for every exchange. trace points into it, so a trace is valid only until the next
    // reuse.
    reply_buffer reply;
    std::span<const unsigned char> trace;  // the samples of this round, as the file stores them
    // Set by record on an instrument's first failure after the first round and never cleared;
    // run_round skips lost instruments.
    bool lost = false;
    std::string failure;  // why this round's trace is missing
    // Rounds for which this instrument supplied a trace.
    std::uint64_t captured = 0;
};

// The file's own type for a sample type, and whether it is stored unsigned.
netcdf::type file_type(const samples::sample_type& type) {
    // Floating samples of 4 bytes map to float, and any other floating width maps to double.
    if (type.is == samples::sample_type::kind::floating) {
        return type.bytes == 4 ? netcdf::type::float_ : netcdf::type::double_;
    }
    // Integers of 1 and 2 bytes keep their width, and every other width becomes int. Unsigned
    // samples share these signed types, and layout marks them with _Unsigned.
    switch (type.bytes) {
        case 1:
            return netcdf::type::byte;
        case 2:
            return netcdf::type::short_;
        default:
            return netcdf::type::int_;
    }
}

// A reply as the command sends it: a line feed added where it has none.
std::string as_message(std::string text) {
    // An empty reply becomes a single line feed.
    if (text.empty() || text.back() != '\n') {
        text += '\n';
    }
    return text;
}

// The identity without its line end.
std::string identity_of(const reply_buffer& reply) {
    std::string text(reply.view());
    // Strips any mix of trailing CR and LF, so "MAKER,MODEL\r\n" becomes "MAKER,MODEL".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

// A moment in UTC, ISO 8601 with microseconds: the run's start.
std::string utc_text(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    // Truncated to microseconds. Flooring to days gives midnight, and hh_mm_ss splits the rest
    // into the time of day.
    const auto micro = time_point_cast<microseconds>(when);
    const auto day = floor<days>(micro);
    const year_month_day date{day};
    const hh_mm_ss clock{micro - day};
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%06lldZ",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()),
                  static_cast<long long>(clock.subseconds().count()));
    return text;
}

// Variable names from the targets, each a name every reader takes, none
// twice.
void name_instruments(std::vector<instrument>& all) {
    // "time" is reserved for the record variable. Each chosen name also reserves name + "_sample",
    // since layout uses that for the instrument's dimension and axis. If two targets give the same
    // safe name "a", the second becomes "a_2", then "a_3", and so on.
    std::set<std::string> taken = {"time"};
    for (instrument& each : all) {
        std::string name = netcdf::safe_name(each.target);
        std::string tried = name;
        for (int n = 2; taken.count(tried) != 0 || taken.count(tried + "_sample") != 0; ++n) {
            tried = name + "_" + std::to_string(n);
        }
        taken.insert(tried);
        taken.insert(tried + "_sample");
        each.name = tried;
    }
}

// The one-line meter on standard error: rounds done of all, rate, time left.
class round_meter {
public:
    round_meter(bool allowed, std::uint64_t rounds) : allowed_(allowed), rounds_(rounds) {}

    // Draws only when allowed and at least 0.2 s after the last draw; drawn_ starts at the clock's
    // epoch, so the first call draws. For example, 50 of 1000 rounds done after 10 s gives 5
    // rounds/s and 950 / 5 = 190 s left.
    void update(std::uint64_t done, clock_type::time_point started) {
        const auto now = clock_type::now();
        if (!allowed_ || seconds_between(drawn_, now) < PROGRESS_EVERY_SECONDS) {
            return;
        }
        drawn_ = now;
        const double seconds = seconds_between(started, now);
        const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
        char line[128];
        std::snprintf(line, sizeof line, "round %llu of %llu  %.1f rounds/s  %.0f s left",
                      static_cast<unsigned long long>(done),
                      static_cast<unsigned long long>(rounds_), rate,
                      rate > 0 ? static_cast<double>(rounds_ - done) / rate : 0.0);
        // The carriage return redraws over the same line instead of scrolling.
        std::fprintf(stderr, "\r%-*s", PROGRESS_COLUMNS, line);
        std::fflush(stderr);
        shown_ = true;
    }

    // Blanks the meter and returns the cursor to the start of the line. Callers do this before any
    // message so the text and the meter never share a line.
    void clear() {
        if (shown_) {
            std::fprintf(stderr, "\r%-*s\r", PROGRESS_COLUMNS, "");
            std::fflush(stderr);
            shown_ = false;
        }
    }

private:
    bool allowed_;
    std::uint64_t rounds_;
    bool shown_ = false;
    clock_type::time_point drawn_{};
};

class capture_run {
public:
    explicit capture_run(const capture_request& request)
        : request_(request),
          query_(as_message(request.query)),
          kind_(file_type(request.type)),
          meter_(!request.quiet && app_platform::is_terminal(2), request.count) {
        for (const std::string& target : request.targets) {
            instrument made;
            made.target = target;
            made.session = std::make_unique<instrument_session>(
                target, request.timeout_seconds, instrument_session::failures::returned);
            all_.push_back(std::move(made));
        }
        // kept_ takes pointers only after all_ has stopped growing, because a push_back could move
        // its elements and leave earlier pointers dangling.
        name_instruments(all_);
        for (instrument& each : all_) {
            kept_.push_back(&each);
        }
    }

    int run() {
        app_platform::fail_writes_past_size_limit();
        app_platform::watch_interrupts();
        // The action covers all_, not kept_, so sessions left out after the first round are given
        // up too. It is removed before the sessions are closed.
        app_platform::set_interrupt_action(
            [](void* self) {
                for (instrument& each : static_cast<capture_run*>(self)->all_) {
                    each.session->give_up();
                }
            },
            this);
        const int status = capture_all();
        app_platform::set_interrupt_action(nullptr, nullptr);
        meter_.clear();
        // Sessions close before the file. A failed file close turns any status into EXIT_FAILED.
        for (instrument& each : all_) {
            each.session->close();
        }
        std::string reason;
        // file_ is empty when the run stopped before the file was created.
        if (file_ && !file_->close(&reason)) {
            say(text::for_terminal(request_.output) + ": " + reason);
            return exchange::EXIT_FAILED;
        }
        return status;
    }

private:
    int capture_all() {
        started_wall_ = std::chrono::system_clock::now();
        started_ = clock_type::now();
        // The first round: who each instrument is and how long its traces
        // are, which the file's header must say.
        run_round(true);
        // An interrupt during the first round returns its status before any file exists.
        if (const int stopped = app_platform::interrupted(); stopped != 0) {
            return stopped;
        }
        // (all_ stays as it is: an interrupt reaches every session through it.)
        std::vector<instrument*> answered;
        bool all_answered = true;
        // An instrument that failed the first round is reported, closed and gets no variable in
        // the file. The capture goes on without it, but the final status becomes EXIT_FAILED.
        for (instrument* each : kept_) {
            if (!each->failure.empty()) {
                say(text::for_terminal(each->target) + ": left out: " + each->failure);
                all_answered = false;
                each->session->close();
            } else {
                answered.push_back(each);
            }
        }
        kept_ = std::move(answered);
        if (kept_.empty()) {
            say("no instrument answered: nothing captured");
            return exchange::EXIT_FAILED;
        }
        std::string reason;
        // The layout needs each kept instrument's identity and trace length, so the file can be
        // created only after the first round.
        file_ = netcdf::file::create(request_.output, layout(), &reason);
        if (!file_) {
            say(text::for_terminal(request_.output) + ": " + reason);
            return exchange::EXIT_FAILED;
        }
        int status = all_answered ? exchange::EXIT_OK : exchange::EXIT_FAILED;
        // The first round's traces become record 0, at time 0.
        if (!record(0.0, &status)) {
            return status;
        }
        auto last_sync = clock_type::now();
        // Slots advance by every_seconds from the start. With 0.5 s, the slots fall at 0.5, 1.0,
        // 1.5 and so on. If the round due at 1.5 can only start at 1.7, that slot becomes 1.7 and
        // the next one is 2.2.
        auto slot = started_;
        std::uint64_t late = 0;
        // Round 0 was the first round, so a count of 0 or 1 runs no loop and leaves one record.
        for (std::uint64_t round = 1; round < request_.count; ++round) {
            meter_.update(round, started_);
            if (request_.every_seconds > 0) {
                slot += std::chrono::duration_cast<clock_type::duration>(
                    std::chrono::duration<double>(request_.every_seconds));
                if (clock_type::now() > slot) {
                    // The last round overran its slot: this one starts now,
                    // and the slots after it count from here.
                    ++late;
                    slot = clock_type::now();
                } else if (!wait_until(slot)) {
                    break;
                }
            }
            // The round's time is taken before it runs, in seconds since the start.
            const double at = seconds_between(started_, clock_type::now());
            run_round(false);
            if (app_platform::interrupted() != 0) {
                break;  // the round cut short is not kept
            }
            if (!record(at, &status)) {
                return status;
            }
            // The loop ends once every kept instrument is lost.
            if (std::none_of(kept_.begin(), kept_.end(),
                             [](const instrument* each) { return !each->lost; })) {
                meter_.clear();
                say("every instrument is lost: the capture ends after " +
                    std::to_string(file_->records()) + " rounds");
                break;
            }
            if (seconds_between(last_sync, clock_type::now()) >= SYNC_EVERY_SECONDS) {
                if (!file_->sync(&reason)) {
                    meter_.clear();
                    say(text::for_terminal(request_.output) + ": " + reason);
                    return exchange::EXIT_FAILED;
                }
                last_sync = clock_type::now();
            }
        }
        meter_.clear();
        if (!file_->sync(&reason)) {
            say(text::for_terminal(request_.output) + ": " + reason);
            return exchange::EXIT_FAILED;
        }
        if (late > 0) {
            say(std::to_string(late) + " of " + std::to_string(file_->records()) +
                " rounds started late: a round took longer than --every");
        }
        for (const instrument* each : kept_) {
            if (each->lost) {
                say(text::for_terminal(each->target) + ": " + std::to_string(each->captured) +
                    " of " + std::to_string(file_->records()) + " captured: " + each->failure);
                status = exchange::EXIT_FAILED;
            }
        }
        // After the file has been synced and losses reported, an interrupt's status replaces the
        // status built so far.
        if (const int stopped = app_platform::interrupted(); stopped != 0) {
            return stopped;
        }
        if (!request_.quiet) {
            std::fprintf(stderr, "zelquip: %llu rounds from %zu instrument%s in %s\n",
                         static_cast<unsigned long long>(file_->records()), kept_.size(),
                         kept_.size() == 1 ? "" : "s", text::for_terminal(request_.output).c_str());
        }
        return status;
    }

    // Waits for `when`; false when an interrupt came first.
    bool wait_until(clock_type::time_point when) {
        // Sleeps in steps of at most 50 ms, so an interrupt is noticed within about that time.
        while (app_platform::interrupted() == 0) {
            const auto now = clock_type::now();
            if (now >= when) {
                return true;
            }
            std::this_thread::sleep_for(
                std::min<clock_type::duration>(when - now, std::chrono::milliseconds(50)));
        }
        return false;
    }

    // Every instrument not lost takes this round's trace, side by side.
    void run_round(bool first) {
        // Each index selects one kept instrument, so each worker touches only its own instrument.
        // changed_length_ is the one field on capture_run that workers write.
        threads::run(static_cast<int>(kept_.size()), WORKER_STACK_BYTES, [&](int index) {
            instrument& one = *kept_[static_cast<std::size_t>(index)];
            if (!one.lost) {
                take_trace(one, first);
            }
        });
    }

    void take_trace(instrument& one, bool first) {
        // Clears the previous round's result first, so an early return leaves only the new failure
        // and no trace.
        one.failure.clear();
        one.trace = {};
        instrument_session& session = *one.session;
        // Passed to every exchange, so the session can reopen its connection through
        // session.reopen.
        const auto reconnect = [&session] { return session.reopen(); };
        if (first) {
            if (!session.open()) {
                one.failure = session.failure_description();
                return;
            }
            one.reply.reuse();
            if (!session.exchange("*IDN?\n", reply_buffer::take, &one.reply, reconnect)) {
                one.failure = "*IDN?: " + session.failure_description();
                return;
            }
            one.identity = identity_of(one.reply);
        }
        one.reply.reuse();
        if (!session.exchange(query_, reply_buffer::take, &one.reply, reconnect)) {
            // A reply stopped by its memory limit is reported as such; any other failure takes the
            // session's own description.
            one.failure = one.reply.stopped() == reply_buffer::limit::memory
                              ? "no memory for the trace"
                              : session.failure_description();
            return;
        }
        const char* data = nullptr;
        std::size_t length = 0;
        // data and length locate the block's payload inside the reply's own bytes.
        if (!ieee_block::data_of(one.reply.view().data(), one.reply.size(), &data, &length)) {
            one.failure = "the reply is no IEEE 488.2 block";
            return;
        }
        // The payload must hold a whole number of samples of the requested type.
        const std::string whole = samples::whole_samples_problem(length, request_.type);
        if (!whole.empty()) {
            one.failure = whole;
            return;
        }
        if (first) {
            one.trace_bytes = length;
        } else if (length != one.trace_bytes) {
            one.failure = "a trace of " + std::to_string(length) + " bytes, where the first had " +
                          std::to_string(one.trace_bytes);
            changed_length_ = true;
            return;
        }
        // The file stores every number big-endian.
        auto* bytes =
            reinterpret_cast<unsigned char*>(one.reply.bytes()) + (data - one.reply.view().data());
        const int size = request_.type.bytes;
        if (size > 1 && !request_.type.big_endian) {
            for (std::size_t at = 0; at < length; at += static_cast<std::size_t>(size)) {
                std::reverse(bytes + at, bytes + at + size);
            }
        }
        one.trace = {bytes, length};
    }

    // Appends the round to the file: each trace, or fill values for an
    // instrument that has none. False (with the status) when the run ends.
    bool record(double at, int* status) {
        // Reports each not-yet-lost instrument whose trace changed length, then ends the run
        // without appending this round.
        if (changed_length_) {
            meter_.clear();
            for (const instrument* each : kept_) {
                if (!each->lost && !each->failure.empty() && each->trace.empty() &&
                    each->failure.rfind("a trace of ", 0) == 0) {
                    say(text::for_terminal(each->target) + ": " + each->failure +
                        ": the capture ends after " + std::to_string(file_->records()) + " rounds");
                }
            }
            *status = exchange::EXIT_FAILED;
            return false;
        }
        unsigned char time_value[8];
        // The double's bits are written most significant byte first, matching the file's
        // big-endian numbers.
        std::uint64_t bits = 0;
        std::memcpy(&bits, &at, sizeof bits);
        for (int i = 0; i < 8; ++i) {
            time_value[i] = static_cast<unsigned char>(bits >> (8 * (7 - i)));
        }
        std::vector<std::span<const unsigned char>> values = {{time_value, sizeof time_value}};
        // Values follow kept_ after the time, the same order in which layout lists the variables.
        for (instrument* one : kept_) {
            instrument& each = *one;
            // The first failure after the first round makes an instrument lost. It is reported
            // once here, and every later round stores an empty value for it.
            if (!each.lost && !each.failure.empty()) {
                each.lost = true;
                meter_.clear();
                say(text::for_terminal(each.target) + ": lost after " +
                    std::to_string(each.captured) + " captures: " + each.failure);
            }
            values.push_back(each.lost ? std::span<const unsigned char>{} : each.trace);
            each.captured += each.lost ? 0 : 1;
        }
        std::string reason;
        // When appending fails, the rounds already written stay in the file, and the message
        // reports their count.
        if (!file_->append_record(values, &reason)) {
            meter_.clear();
            say(text::for_terminal(request_.output) + ": " + reason + "; the file keeps " +
                std::to_string(file_->records()) + " rounds");
            *status = exchange::EXIT_FAILED;
            return false;
        }
        return true;
    }

    netcdf::layout layout() const {
        using netcdf::attribute;
        netcdf::layout shape;
        // Dimension 0 is time, and every data variable lists it first so each record holds one
        // round.
        shape.dimensions.push_back({"time", 0});
        shape.globals = {
            attribute::of_text("Conventions", "CF-1.8"),
            attribute::of_text("title", "captures of " + text::for_terminal(request_.query)),
            attribute::of_text("source", "zelquip " ZELQUIP_VERSION),
            attribute::of_text("query", request_.query),
            attribute::of_text("zelquip_version", ZELQUIP_VERSION),
            attribute::of_text("history", utc_text(started_wall_) + " " + request_.history),
        };
        netcdf::variable time;
        time.name = "time";
        time.kind = netcdf::type::double_;
        time.dimensions = {0};
        time.attributes = {
            attribute::of_text("standard_name", "time"),
            attribute::of_text("long_name", "when the round started"),
            attribute::of_text("units", "seconds since " + utc_text(started_wall_)),
            attribute::of_text("calendar", "standard"),
            attribute::of_text("axis", "T"),
        };
        shape.variables.push_back(time);
        const bool is_unsigned = request_.type.is == samples::sample_type::kind::unsigned_integer;
        for (const instrument* one : kept_) {
            const instrument& each = *one;
            // This instrument's sample dimension takes the next index, before its own push_back.
            const int dimension = static_cast<int>(shape.dimensions.size());
            // For example, a 2000-byte trace of 2-byte samples gives 1000 samples.
            const std::uint64_t count =
                each.trace_bytes / static_cast<std::uint64_t>(request_.type.bytes);
            shape.dimensions.push_back({each.name + "_sample", count});
            // When the scale has an x increment, an axis variable named like the dimension holds
            // each sample's time from scale.time(i), as big-endian doubles.
            if (request_.scale.x_increment) {
                netcdf::variable axis;
                axis.name = each.name + "_sample";
                axis.kind = netcdf::type::double_;
                axis.dimensions = {dimension};
                axis.attributes = {attribute::of_text("long_name", "time of the sample"),
                                   attribute::of_text("units", "s")};
                axis.data.resize(count * 8);
                for (std::uint64_t i = 0; i < count; ++i) {
                    const double t = request_.scale.time(i);
                    std::uint64_t bits = 0;
                    std::memcpy(&bits, &t, sizeof bits);
                    for (int b = 0; b < 8; ++b) {
                        axis.data[i * 8 + static_cast<std::uint64_t>(b)] =
                            static_cast<unsigned char>(bits >> (8 * (7 - b)));
                    }
                }
                shape.variables.push_back(std::move(axis));
            }
            netcdf::variable data;
            data.name = each.name;
            data.kind = kind_;
            data.dimensions = {0, dimension};
            data.attributes.push_back(attribute::of_text("long_name", each.identity));
            if (!request_.scale.unit.empty()) {
                data.attributes.push_back(attribute::of_text("units", request_.scale.unit));
            }
            // scale_factor and add_offset are written only when a scale or offset was requested.
            if (request_.scaled) {
                data.attributes.push_back(attribute::of_number(
                    "scale_factor", netcdf::type::double_, request_.scale.scale));
                data.attributes.push_back(attribute::of_number("add_offset", netcdf::type::double_,
                                                               request_.scale.offset));
            }
            // The fill value is what readers see for rounds in which this instrument had no trace.
            data.attributes.push_back(
                attribute::of_number("_FillValue", kind_, netcdf::default_fill_value(kind_)));
            // Unsigned samples are stored in the signed type of the same width, so this attribute
            // tells readers to read them as unsigned.
            if (is_unsigned) {
                data.attributes.push_back(attribute::of_text("_Unsigned", "true"));
            }
            data.attributes.push_back(attribute::of_text("address", each.target));
            data.attributes.push_back(attribute::of_text("identity", each.identity));
            shape.variables.push_back(std::move(data));
        }
        return shape;
    }

    const capture_request& request_;
    const std::string query_;
    const netcdf::type kind_;
    // Every target, never shrunk, so the interrupt action reaches all sessions.
    std::vector<instrument> all_;
    std::vector<instrument*> kept_;  // those the file has a variable for
    std::optional<netcdf::file> file_;
    round_meter meter_;
    std::chrono::system_clock::time_point started_wall_;
    clock_type::time_point started_;
    // Set by take_trace from a worker thread and read by record after the round.
    bool changed_length_ = false;
};

}  // namespace

bool is_netcdf_name(const std::string& path) {
    // Needs at least one character before a case-sensitive ".nc": "a.nc" passes, while ".nc" and
    // "a.NC" do not.
    return path.size() > 3 && path.compare(path.size() - 3, 3, ".nc") == 0;
}

int run_capture(const capture_request& request) {
    capture_run run(request);
    return run.run();
}

}  // namespace capture_command
