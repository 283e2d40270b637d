// Arbitrary bytes as the instrument's reply stream, read by the console's
// reply reader with and without --block and --max-bytes, on the in-memory
// platform. What it writes must be what the stream carries: the whole data
// verbatim, or just the block's bytes.
//
// Input: 1 byte of settings, 2 bytes of --max-bytes, 1 byte piece size, then
// the stream.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app/exchange/output.h"
#include "app/exchange/reply_reader.h"
#include "app/exchange/session.h"
#include "fuzz/fuzz_support.h"
#include "link/link.h"
#include "link/testing/memory_platform.h"

namespace mp = memory_platform;

namespace {

void check(bool holds) {
    if (!holds) {
        std::abort();
    }
}

// The block's bytes, read the simple way, from the whole reply at once;
// nullopt when it is no good block.
std::optional<std::string> unframe(const std::string& reply) {
    if (reply.size() < 2 || reply[0] != '#' || reply[1] < '0' || reply[1] > '9') {
        return std::nullopt;
    }
    const std::size_t digits = static_cast<std::size_t>(reply[1] - '0');
    if (digits == 0) {
        const bool line_feed = reply.back() == '\n' && reply.size() > 2;
        return reply.substr(2, reply.size() - 2 - (line_feed ? 1 : 0));
    }
    if (reply.size() < 2 + digits) {
        return std::nullopt;
    }
    std::uint64_t length = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        const char c = reply[2 + i];
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    const std::size_t start = 2 + digits;
    if (reply.size() < start + length) {
        return std::nullopt;
    }
    const std::string rest = reply.substr(start + length);
    if (!rest.empty() && rest != "\n") {
        return std::nullopt;
    }
    return reply.substr(start, length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) {
        return 0;
    }
    exchange::reply_settings settings;
    settings.block = (data[0] & 1) != 0;
    if ((data[0] & 2) != 0) {
        settings.max_bytes = data[1] | (data[2] << 8);
    }
    const std::size_t piece = data[3] % 200 + 1;
    const std::string stream(reinterpret_cast<const char*>(data) + 4, size - 4);
    const fuzz::reference_reply expected = fuzz::read_reference(stream, fuzz::headers::strict);

    mp::reset();
    set_notice_sink(mp::keep_notice);
    std::vector<mp::step> steps;
    for (std::string& each : fuzz::pieces(stream, piece)) {
        steps.push_back({mp::step_kind::bytes, std::move(each)});
    }
    mp::add_connection(steps);
    // Small pieces, so that block headers and lengths fall across them.
    exchange::instrument_session instrument("192.0.2.1", 3,
                                           exchange::instrument_session::failures::noticed, 97);
    check(instrument.open());

    char* written = nullptr;
    std::size_t written_size = 0;
    std::FILE* memory = open_memstream(&written, &written_size);
    exchange::reply_output output;
    output.attach(memory);
    std::string error;
    const bool read = exchange::read_reply(instrument, settings, output, &error);
    std::fclose(memory);
    const std::string out(written, written_size);
    std::free(written);

    const bool whole = expected.ended && expected.strict_ok;
    const bool within = !settings.max_bytes || expected.data.size() <= *settings.max_bytes;
    if (!settings.block) {
        // Verbatim: all of it on success; never a byte that did not come.
        check(read == (whole && within));
        check(read ? out == expected.data : out == expected.data.substr(0, out.size()));
    } else {
        const std::optional<std::string> bytes = unframe(expected.data);
        check(read == (whole && within && bytes.has_value()));
        if (read) {
            check(out == *bytes);
        }
    }
    check(read || !error.empty() || !mp::notices().empty());
    check(mp::longest_wait_milliseconds() >= 0 && mp::longest_wait_milliseconds() <= 3000);
    return 0;
}
