#include "scan_command.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/exchange/exit_status.h"
#include "app/platform/descriptors.h"
#include "app/platform/interrupts.h"
#include "app/platform/terminal.h"
#include "scan_rows.h"
#include "threads/threads.h"

namespace scan_command {

using scan::WORKER_STACK_BYTES;

namespace {

constexpr int LOOK_EVERY_MILLISECONDS = 100;

class scan_printer {
public:
    explicit scan_printer(const scan_request& request)
        : request_(request),
          meter_(!request.quiet && app_platform::is_terminal(2)),
          started_(std::chrono::steady_clock::now()) {}

    bool heading() { return request_.json || line(scan_command::table_heading()); }

    bool rows(const std::vector<scan::result>& results) {
        // On a terminal that shows both, a row must not follow the meter's
        // text on its line.
        if (!results.empty()) {
            clear_meter();
        }
        for (const scan::result& each : results) {
            found_ += each.identified ? 1 : 0;
            answered_ += 1;
            if (!line(request_.json ? scan_command::json_line(each) : scan_command::table_row(each))) {
                return false;
            }
        }
        return results.empty() || std::fflush(stdout) == 0 || failed();
    }

    /// Why standard output could not be written.
    int write_error() const { return write_error_; }

    void progress(std::uint32_t done) {
        if (!meter_) {
            return;
        }
        std::fprintf(stderr, "\rzelquip: scanning: %u of %u addresses, %d found", done,
                     request_.addresses.count, found_);
        std::fflush(stderr);
        drawn_ = true;
    }

    void summary(std::uint32_t done, bool interrupted) {
        clear_meter();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
        std::string line = "zelquip: scanned " + std::to_string(done) + " of " +
                           std::to_string(request_.addresses.count) + " addresses in ";
        char elapsed[32];
        std::snprintf(elapsed, sizeof elapsed, "%.2f s", seconds);
        line += elapsed;
        line += ": " + std::to_string(found_) + (found_ == 1 ? " instrument" : " instruments") +
                " found";
        if (answered_ > found_) {
            line +=
                ", " + std::to_string(answered_ - found_) + " more accepted without identifying";
        }
        if (interrupted) {
            line += " (interrupted)";
        }
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
    }

    void clear_meter() {
        if (drawn_) {
            std::fprintf(stderr, "\r%-70s\r", "");
            drawn_ = false;
        }
    }

    int found() const { return found_; }

private:
    bool line(const std::string& text) {
        return (std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
                std::fputc('\n', stdout) != EOF) ||
               failed();
    }

    // Keeps the reason of a failed write; false.
    bool failed() {
        write_error_ = errno;
        return false;
    }

    const scan_request& request_;
    bool meter_;
    bool drawn_ = false;
    int found_ = 0;
    int answered_ = 0;
    int write_error_ = 0;
    std::chrono::steady_clock::time_point started_;
};

// The reason is the one the failed write gave: what ran since may have
// changed errno.
int cannot_write_output(scan_printer& printer) {
    printer.clear_meter();
    std::fprintf(stderr, "zelquip: cannot write standard output: %s\n",
                 std::strerror(printer.write_error()));
    return exchange::EXIT_FAILED;
}

}  // namespace

int run_scan(const scan_request& request) {
    app_platform::watch_interrupts();
    scan::settings chosen;
    chosen.addresses = request.addresses;
    // Never more connections at once than descriptors allow; a shortage
    // later (another program's, or this one's) only slows the scan down.
    chosen.parallel = std::min(request.parallel, app_platform::socket_budget());
    chosen.timeout_seconds = request.timeout_seconds;
    chosen.run_threads = [](int count, const std::function<void(int)>& work) {
        threads::run(count, WORKER_STACK_BYTES, work);
    };
    scan_printer printer(request);
    if (!printer.heading()) {
        return cannot_write_output(printer);
    }
    scan::scanner scanner(chosen);
    scanner.start();
    for (;;) {
        const bool finished = scanner.wait(LOOK_EVERY_MILLISECONDS);
        if (const int status = app_platform::interrupted(); status != 0) {
            // No new attempts; what is open closes as the process ends.
            scanner.stop();
            printer.clear_meter();
            printer.rows(scanner.take_all());
            printer.summary(scanner.done(), true);
            app_platform::exit_now(status);
        }
        if (!printer.rows(scanner.take_in_order())) {
            scanner.stop();
            return cannot_write_output(printer);
        }
        if (finished) {
            break;
        }
        printer.progress(scanner.done());
    }
    const std::string failure = scanner.failure();
    if (!failure.empty()) {
        printer.clear_meter();
        std::fprintf(stderr, "zelquip: cannot scan %s: %s\n", request.range.c_str(),
                     failure.c_str());
        return exchange::EXIT_FAILED;
    }
    printer.summary(scanner.done(), false);
    return printer.found() > 0 ? exchange::EXIT_OK : exchange::EXIT_FAILED;
}

}  // namespace scan_command
