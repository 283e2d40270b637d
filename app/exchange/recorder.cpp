#include "recorder.h"

#include <algorithm>
#include <memory>

#include "app/platform/files.h"
#include "app/platform/interrupts.h"
#include "common/text.h"
#include "instrument_file/pattern.h"
#include "instrument_file/writer.h"

namespace exchange {

namespace {

// A reply up to this size is kept in memory; a longer one goes to the spool
// file as it comes.
constexpr std::size_t IN_MEMORY_BYTES = 64 * 1024;
// The ways of writing one dialogue's header that are listed, at most.
constexpr std::size_t MOST_KEYS = 4096;
// The other ways an entry was sent that its comment names.
constexpr std::size_t MOST_ALSO_AS = 3;
constexpr std::size_t COPY_BYTES = 1 << 20;

std::string without_line_end(std::string_view sent) {
    while (!sent.empty() && (sent.back() == '\n' || sent.back() == '\r')) {
        sent.remove_suffix(1);
    }
    return std::string(sent);
}

// A message as the simulator's matching sees it.
std::string message_key(std::string_view header, std::string_view arguments) {
    return instrument_file::header_key(header) + " " + instrument_file::arguments_key(arguments);
}

bool is_identity_query(std::string_view sent) {
    const instrument_file::message_parts parts = instrument_file::split_message(sent);
    return parts.arguments.empty() && instrument_file::header_key(parts.header) == "*IDN?";
}

}  // namespace

recorder::~recorder() { abandon(); }

bool recorder::start(const std::string& path, std::string* error) {
    abandon();
    auto file = std::make_unique<reply_output>();
    if (!file->open(path, error)) {
        return false;
    }
    file_ = std::move(file);
    path_ = path;
    return true;
}

bool recorder::move_to(const std::string& path, std::string* error) {
    auto moved = std::make_unique<reply_output>();
    if (!moved->open(path, error)) {
        return false;
    }
    file_ = std::move(moved);
    path_ = path;
    return true;
}

bool recorder::open_spool(std::string* error) {
    if (spool_ != nullptr) {
        return true;
    }
    std::string why;
    spool_ = app_platform::create_scratch_beside(path_, &spool_path_, &why);
    if (spool_ == nullptr) {
        *error = "cannot keep the replies beside " + path_ + ": " + why;
        return false;
    }
    app_platform::add_interrupt_cleanup(spool_path_.c_str());
    spool_end_ = 0;
    return true;
}

void recorder::spool_write(const char* data, std::size_t length) {
    if (!spool_failure_.empty() || length == 0 || !open_spool(&spool_failure_)) {
        return;
    }
    if (!app_platform::seek_to(spool_, spool_end_) ||
        std::fwrite(data, 1, length, spool_) != length) {
        spool_failure_ = "cannot keep the replies beside " + path_;
        return;
    }
    spool_end_ += length;
}

bool recorder::spool_read(std::uint64_t offset, char* into, std::size_t length) {
    return std::fflush(spool_) == 0 && app_platform::seek_to(spool_, offset) &&
           std::fread(into, 1, length, spool_) == length;
}

recorder::entry& recorder::entry_for(std::string_view sent, bool query) {
    const std::string message = without_line_end(sent);
    std::string why;
    if (!instrument_file::can_be_dialogue(message, query, &why)) {
        // No dialogue can say it: noted once however often it is sent.
        const std::string key = std::string("\n") + (query ? "?" : "") + message;
        if (const auto found = index_.find(key); found != index_.end()) {
            ++entries_[found->second].times;
            return entries_[found->second];
        }
        index_.emplace(key, entries_.size());
        entries_.push_back({message, query, 1, {}, why, {}});
        return entries_.back();
    }
    // The first entry whose dialogue the simulator would take this message
    // for: "MEAS:VOLT?", ":MEAS:VOLT?" and "meas:volt?" are one, as are
    // "Meas:Volt?" and "M:V?" once "Meas:Volt?" came first (its capitals
    // are its short form). They are one dialogue, answered with the last
    // reply.
    const instrument_file::message_parts parts = instrument_file::split_message(message);
    std::optional<std::size_t> same;
    if (const auto found = index_.find(message_key(parts.header, parts.arguments));
        found != index_.end()) {
        same = found->second;
    }
    for (const std::size_t wide : wide_) {
        if (same && *same < wide) {
            break;
        }
        const instrument_file::message_parts its =
            instrument_file::split_message(entries_[wide].sent);
        std::string unused;
        const auto pattern = instrument_file::scpi_pattern::parse(its.header, &unused);
        if (pattern->matches(parts.header) &&
            instrument_file::same_arguments(its.arguments, parts.arguments)) {
            same = wide;
            break;
        }
    }
    if (same) {
        entry& found = entries_[*same];
        ++found.times;
        if (found.sent != message && found.also_as.size() < MOST_ALSO_AS &&
            std::find(found.also_as.begin(), found.also_as.end(), message) == found.also_as.end()) {
            found.also_as.push_back(message);
        }
        return found;
    }
    const auto pattern = instrument_file::scpi_pattern::parse(parts.header, &why);
    const std::vector<std::string> keys = pattern->keys(MOST_KEYS);
    if (keys.empty()) {
        wide_.push_back(entries_.size());
    }
    const std::string arguments = " " + instrument_file::arguments_key(parts.arguments);
    for (const std::string& key : keys) {
        index_.emplace(key + arguments, entries_.size());
    }
    entries_.push_back({message, query, 1, {}, "", {}});
    return entries_.back();
}

void recorder::command(std::string_view sent) {
    if (recording()) {
        entry_for(sent, false);
    }
}

void recorder::begin_reply(std::string_view sent) {
    reply_sent_ = std::string(sent);
    reply_start_.clear();
    reply_spilled_ = false;
    reply_offset_ = spool_end_;
}

void recorder::reply_piece(const char* data, std::size_t length) {
    if (!recording()) {
        return;
    }
    if (!reply_spilled_ && reply_start_.size() + length <= IN_MEMORY_BYTES) {
        reply_start_.append(data, length);
        return;
    }
    if (!reply_spilled_) {
        reply_spilled_ = true;
        reply_offset_ = spool_end_;
        spool_write(reply_start_.data(), reply_start_.size());
        reply_start_.clear();
        reply_start_.shrink_to_fit();
    }
    spool_write(data, length);
}

void recorder::keep_in_place(kept_reply& old, kept_reply fresh) {
    // A query sent again and again (a waveform in a loop) keeps one reply in
    // the spool, not all of them: where its last reply lies just before the
    // new one, the new one moves down over it.
    if (old.in_spool && fresh.in_spool && old.offset + old.length == fresh.offset &&
        fresh.offset + fresh.length == spool_end_ && spool_failure_.empty()) {
        std::unique_ptr<char[]> buffer(new char[COPY_BYTES]);
        for (std::uint64_t done = 0; done < fresh.length;) {
            const auto piece =
                static_cast<std::size_t>(std::min<std::uint64_t>(COPY_BYTES, fresh.length - done));
            if (!spool_read(fresh.offset + done, buffer.get(), piece) ||
                !app_platform::seek_to(spool_, old.offset + done) ||
                std::fwrite(buffer.get(), 1, piece, spool_) != piece) {
                spool_failure_ = "cannot keep the replies beside " + path_;
                break;
            }
            done += piece;
        }
        fresh.offset = old.offset;
        spool_end_ = old.offset + fresh.length;
    }
    old = std::move(fresh);
}

void recorder::end_reply() {
    if (!recording()) {
        return;
    }
    kept_reply fresh;
    if (reply_spilled_) {
        fresh.in_spool = true;
        fresh.offset = reply_offset_;
        fresh.length = spool_end_ - reply_offset_;
    } else {
        fresh.bytes = std::move(reply_start_);
    }
    keep_in_place(entry_for(reply_sent_, true).reply, std::move(fresh));
    reply_start_ = std::string();
    reply_spilled_ = false;
}

void recorder::drop_reply() {
    if (reply_spilled_) {
        spool_end_ = reply_offset_;  // the next reply writes over it
    }
    reply_start_ = std::string();
    reply_spilled_ = false;
}

void recorder::query(std::string_view sent, std::string_view reply) {
    if (!recording()) {
        return;
    }
    begin_reply(sent);
    for (std::size_t at = 0; at < reply.size(); at += COPY_BYTES) {
        reply_piece(reply.data() + at, std::min(COPY_BYTES, reply.size() - at));
    }
    end_reply();
}

std::string recorder::file_text(std::vector<std::pair<std::string, const entry*>>* files) const {
    using instrument_file::toml_string;
    std::string text =
        "# Recorded by zelquip: what was sent and what the instrument replied.\n"
        "# Serve it with zelquip-sim --instrument FILE (see zelquip-sim(5)).\n\n";
    // *IDN? as the identity, where the simulator's own reply to it is the
    // same bytes: the text and one line feed.
    const entry* identity = nullptr;
    for (const entry& each : entries_) {
        if (each.left_out.empty() && each.query && is_identity_query(each.sent) &&
            !each.reply.in_spool && instrument_file::is_text_reply(each.reply.bytes) &&
            each.reply.bytes.find('\r') == std::string::npos) {
            identity = &each;
            const std::string& bytes = each.reply.bytes;
            text += "identity = " + toml_string(bytes.substr(0, bytes.size() - 1)) + "\n\n";
        }
    }
    instrument_file::reply_file_names names(path_);
    for (const entry& each : entries_) {
        if (&each == identity) {
            continue;  // the identity says it
        }
        if (!each.left_out.empty()) {
            text += "# not kept: " + toml_string(text::for_terminal(each.sent)) + " " +
                    each.left_out + ", so no dialogue can answer it\n\n";
            continue;
        }
        if (each.times > 1) {
            text += "# sent " + std::to_string(each.times) + " times" +
                    (each.query ? "; the last reply is kept\n" : "\n");
        }
        for (const std::string& other : each.also_as) {
            text +=
                "# also sent as " + toml_string(other) + ", which zelquip-sim takes for this one\n";
        }
        text += "[[dialogue]]\n";
        text +=
            std::string(each.query ? "query" : "command") + " = " + toml_string(each.sent) + "\n";
        if (!each.query) {
            text += "\n";
        } else if (!each.reply.in_spool && instrument_file::is_text_reply(each.reply.bytes)) {
            const std::string& bytes = each.reply.bytes;
            text += "reply = " + toml_string(bytes.substr(0, bytes.size() - 1)) + "\n\n";
        } else {
            // Bytes that are no line of text go in a file of their own.
            const std::string name = names.next(each.sent);
            files->emplace_back(names.path_of(name), &each);
            text += "reply_file = " + toml_string(name) + "\n\n";
        }
    }
    return text;
}

bool recorder::write_kept(reply_output& out, const kept_reply& reply, char* buffer,
                          std::string* error) {
    if (!reply.in_spool) {
        return out.write(reply.bytes.data(), reply.bytes.size(), error) &&
               out.finish_writing(error);
    }
    for (std::uint64_t done = 0; done < reply.length;) {
        const auto piece =
            static_cast<std::size_t>(std::min<std::uint64_t>(COPY_BYTES, reply.length - done));
        if (!spool_read(reply.offset + done, buffer, piece)) {
            *error = "cannot read back the replies kept beside " + path_;
            return false;
        }
        if (!out.write(buffer, piece, error)) {
            return false;
        }
        done += piece;
    }
    return out.finish_writing(error);
}

bool recorder::finish(std::string* error) {
    if (!recording()) {
        return true;
    }
    if (!spool_failure_.empty()) {
        *error = spool_failure_;
        return false;
    }
    if (!file_) {
        // A write that failed before let its file go: it is made again.
        auto file = std::make_unique<reply_output>();
        if (!file->open(path_, error)) {
            return false;
        }
        file_ = std::move(file);
    }
    std::vector<std::pair<std::string, const entry*>> files;
    const std::string text = file_text(&files);
    // Every file is written beside its place, then all of them are put in
    // place at once, the instrument file last: a recording appears whole or
    // not at all, whatever comes in between.
    std::vector<std::unique_ptr<reply_output>> written;
    bool fine = true;
    app_platform::without_interrupts([&] {
        std::unique_ptr<char[]> buffer(new char[COPY_BYTES]);
        for (const auto& [file_path, each] : files) {
            written.push_back(std::make_unique<reply_output>());
            reply_output& out = *written.back();
            fine = out.open(file_path, error) && write_kept(out, each->reply, buffer.get(), error);
            if (!fine) {
                return;
            }
        }
        fine = file_->write(text.data(), text.size(), error) && file_->finish_writing(error);
        std::vector<std::string> placed;
        for (std::size_t i = 0; fine && i < files.size(); ++i) {
            fine = written[i]->put_in_place(error);
            if (fine) {
                placed.push_back(files[i].first);
            }
        }
        fine = fine && file_->put_in_place(error);
        if (!fine) {
            // None of the recording, then: what was put in place goes again.
            for (const std::string& each : placed) {
                app_platform::remove_file(each);
            }
        }
    });
    written.clear();  // a file not put in place goes
    if (!fine) {
        file_.reset();
        return false;
    }
    file_.reset();
    abandon();
    return true;
}

void recorder::abandon() {
    file_.reset();
    if (spool_ != nullptr) {
        std::fclose(spool_);
        spool_ = nullptr;
        app_platform::remove_file(spool_path_);
        app_platform::forget_interrupt_cleanup(spool_path_.c_str());
        spool_path_.clear();
    }
    spool_end_ = 0;
    spool_failure_.clear();
    entries_.clear();
    index_.clear();
    wide_.clear();
    path_.clear();
    reply_start_ = std::string();
    reply_spilled_ = false;
}

}  // namespace exchange
