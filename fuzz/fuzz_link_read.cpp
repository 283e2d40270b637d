// Arbitrary bytes as the instrument's reply stream, read by link_read (into a
// buffer whose size the input gives, small ones included) and by the
// streaming reader (with a chunk size the input gives), on the in-memory
// platform.
//
// Input: 2 bytes buffer size, 1 byte piece size, 1 byte chunk size, then the
// stream.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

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

std::vector<mp::step> script(const std::string& stream, std::size_t piece) {
    std::vector<mp::step> steps;
    for (std::string& each : fuzz::pieces(stream, piece)) {
        steps.push_back({mp::step_kind::bytes, std::move(each)});
    }
    return steps;
}

int collect(void* context, const char* data, int length) {
    check(length > 0);
    static_cast<std::string*>(context)->append(data, static_cast<std::size_t>(length));
    return 0;
}

void check_waits() {
    check(mp::longest_wait_milliseconds() >= 0);
    check(static_cast<double>(mp::longest_wait_milliseconds()) <=
          link_state.timeout_seconds * 1000);
    check(mp::misuses() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) {
        return 0;
    }
    const int buffer_size = (data[0] | (data[1] << 8)) % 1100;
    const std::size_t piece = data[2] % 200 + 1;
    const int chunk_size = data[3] % 100 + 1;
    const std::string stream(reinterpret_cast<const char*>(data) + 4, size - 4);
    const fuzz::reference_reply expected = fuzz::read_reference(stream, fuzz::headers::lenient);
    const fuzz::reference_reply strict = fuzz::read_reference(stream, fuzz::headers::strict);

    mp::reset();
    link_disconnect();
    link_state = link_state_initial();
    set_notice_sink(mp::keep_notice);
    mp::add_connection(script(stream, piece));
    check(link_connect("192.0.2.1") == 0);
    check(link_send("*idn?\n", 6, 1) == 0);

    // Exactly as large as it says, so a write past it is caught.
    const std::unique_ptr<char[]> buffer(new char[static_cast<std::size_t>(buffer_size)]);
    int count = -1;
    const int status = link_read(buffer.get(), buffer_size, &count);
    check(status == 0 || status == -1);
    if (status == 0) {
        check(count >= 0 && count <= buffer_size);
        check(std::string(buffer.get(), static_cast<std::size_t>(count)) ==
              expected.data.substr(0, static_cast<std::size_t>(count)));
        for (int i = count; i < buffer_size; ++i) {
            check(buffer[static_cast<std::size_t>(i)] == 0);
        }
    } else {
        check(count == 0);
    }
    check_waits();

    // The streaming reader, with headers checked strictly, takes the whole
    // message, or fails.
    link_disconnect();
    link_state.strict_headers = 1;
    mp::add_connection(script(stream, piece));
    check(link_connect("192.0.2.1") == 0);
    std::vector<char> chunk(static_cast<std::size_t>(chunk_size));
    std::string streamed;
    const int stream_status =
        link_read_stream(&link_state, chunk.data(), chunk_size, collect, &streamed);
    check(stream_status == 0 || stream_status == -1);
    if (stream_status == 0) {
        check(strict.ended && strict.strict_ok);
        check(streamed == strict.data);
    } else {
        check(!(strict.ended && strict.strict_ok));
        check(streamed == strict.data.substr(0, streamed.size()));
    }
    check_waits();
    link_disconnect();
    check(mp::sockets_open() == 0);
    return 0;
}
