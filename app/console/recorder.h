// Recording a session as an instrument file for zelquip-sim --instrument:
// every command sent and every reply received, so that the simulator can
// later answer a script as the real instrument did.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace console {

class recorder {
public:
    /// A command sent that expects no reply.
    void command(std::string_view sent);

    /// A query sent and the reply it got, byte for byte.
    void query(std::string_view sent, std::string_view reply);

    /// Writes the instrument file at `path`, and the binary replies beside
    /// it, each replaced whole. False with the reason.
    bool write(const std::string& path, std::string* error) const;

    bool empty() const { return entries_.empty() && identity_.empty(); }

private:
    struct entry {
        std::string sent;  // the message, without its line end
        bool query = false;
        std::string reply;  // for a query
        int times = 1;      // how often it was recorded
    };
    entry& entry_for(std::string_view sent, bool query);

    std::vector<entry> entries_;
    std::string identity_;  // *IDN?'s reply, when it is one line of text
};

/// Whether a reply can be written as text that zelquip-sim sends back as it
/// is: UTF-8 without control characters but tabs and carriage returns, one
/// line feed, at its end.
bool is_text_reply(std::string_view reply);

/// `text` as a TOML basic string, quotes and all.
std::string toml_string(std::string_view text);

}  // namespace console
