// Arbitrary text as an instrument file for the simulator, then arbitrary
// messages to the instrument it describes: the file is taken whole or
// refused with a reason, and every message is answered or not, never a
// crash.
//
// Input: the file's text, a NUL byte, then messages one to a line.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "instrument_file/reader.h"
#include "sim/instrument.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t end = input.find('\0');
    const std::string_view text = input.substr(0, end);
    std::string error;
    // No file beside it: a reply_file is refused, and nothing is read.
    auto described = instrument_file::parse_instrument_text(text, "/nonexistent/fuzz.toml", &error);
    if (!described) {
        if (error.rfind("/nonexistent/fuzz.toml:", 0) != 0) {
            std::abort();  // every refusal names the file and the line
        }
        return 0;
    }
    sim::instrument_settings settings;
    settings.identity = described->identity;
    settings.described =
        std::make_shared<const instrument_file::instrument_description>(*described);
    sim::instrument scope(settings);
    std::string_view messages = end == std::string_view::npos ? "" : input.substr(end + 1);
    while (!messages.empty()) {
        const std::size_t line_end = messages.find('\n');
        const auto reply = scope.handle(messages.substr(0, line_end));
        if (reply && reply->size() > (std::uint64_t{1} << 32)) {
            std::abort();
        }
        messages = line_end == std::string_view::npos ? "" : messages.substr(line_end + 1);
    }
    return 0;
}
