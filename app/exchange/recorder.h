// Recording a session as an instrument file for zelquip-sim --instrument:
// every command sent and every reply received, so that the simulator can
// later answer a script as the real instrument did.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "output.h"

namespace exchange {

class recorder {
public:
    recorder() = default;
    ~recorder();
    recorder(const recorder&) = delete;
    recorder& operator=(const recorder&) = delete;

    /// Starts recording to `path`. Its place is checked now, as -o checks
    /// its file (a folder that is missing, a path that is a folder), and the
    /// replies are kept on the disk beside it, never in memory past a small
    /// one each. False with the reason.
    bool start(const std::string& path, std::string* error);

    /// Whether a recording is under way.
    bool recording() const { return !path_.empty(); }
    const std::string& path() const { return path_; }

    /// Points the recording under way at another path, checked now; what
    /// was recorded so far goes there too. False with the reason, the
    /// recording going on where it was.
    bool move_to(const std::string& path, std::string* error);

    /// A command sent that expects no reply.
    void command(std::string_view sent);

    /// A query's reply as it comes: begin_reply, its pieces in turn, then
    /// end_reply keeps it or drop_reply forgets it (the reply failed).
    void begin_reply(std::string_view sent);
    void reply_piece(const char* data, std::size_t length);
    void end_reply();
    void drop_reply();

    /// A query and its whole reply at once.
    void query(std::string_view sent, std::string_view reply);

    /// Writes the instrument file and the reply files beside it, all of them
    /// or none, and ends the recording. False with the reason: the recording
    /// goes on, to be written again (or elsewhere, after move_to).
    bool finish(std::string* error);

    /// Ends the recording without writing it; its temporary files go.
    void abandon();

private:
    // Where one reply lies: in memory, or in the spool file.
    struct kept_reply {
        bool in_spool = false;
        std::string bytes;  // in memory
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
        std::uint64_t size() const { return in_spool ? length : bytes.size(); }
    };

    struct entry {
        std::string sent;  // as first sent, without its line end
        bool query = false;
        int times = 1;
        std::vector<std::string> also_as;  // other ways it was sent that match it
        std::string left_out;              // why no dialogue can say it, if none can
        kept_reply reply;                  // the last one, of a query
    };

    entry& entry_for(std::string_view sent, bool query);
    bool open_spool(std::string* error);
    void spool_write(const char* data, std::size_t length);
    bool spool_read(std::uint64_t offset, char* into, std::size_t length);
    // Writes a kept reply to `out`, from memory or from the spool through
    // `buffer` (COPY_BYTES), and finishes writing it. False with the reason.
    bool write_kept(reply_output& out, const kept_reply& reply, char* buffer, std::string* error);
    void keep_in_place(kept_reply& old, kept_reply fresh);
    std::string file_text(std::vector<std::pair<std::string, const entry*>>* files) const;

    std::string path_;                    // empty: not recording
    std::unique_ptr<reply_output> file_;  // the instrument file, written beside its path
    std::FILE* spool_ = nullptr;          // the replies too large to keep in memory
    std::string spool_path_;
    std::uint64_t spool_end_ = 0;
    std::string spool_failure_;  // why the spool could not be written, if it could not

    std::vector<entry> entries_;
    // Every way of writing a message that the simulator would take for an
    // entry's dialogue, to the first such entry.
    std::unordered_map<std::string, std::size_t> index_;
    std::vector<std::size_t> wide_;  // entries with too many ways to list: looked at in turn

    // The reply coming in.
    std::string reply_sent_;
    std::string reply_start_;  // its first bytes, in memory
    bool reply_spilled_ = false;
    std::uint64_t reply_offset_ = 0;
};

}  // namespace exchange
