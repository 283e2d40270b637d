/*
 * Sends replies to standard output or to a -o file. A file is written either in place, for pipes,
 * devices and open files that /proc names, or as a temporary beside the target that is renamed
 * over it only on commit. open picks the route; write and flush fill the buffered stream; commit,
 * as finish_writing then put_in_place, makes the result appear. On any failure, and from the
 * destructor, abandon closes the stream, removes the temporary and takes it off the interrupt
 * cleanup list that open put it on.
 */
#include "output.h"

#include <cerrno>
#include <cstring>

#include "app/platform/files.h"
#include "app/platform/interrupts.h"
#include "app/platform/terminal.h"
#include "common/text.h"

namespace exchange {

namespace {
// 256 KiB of full buffering for every destination, standard output included.
constexpr std::size_t OUTPUT_BUFFER_BYTES = 256 * 1024;
}

std::string reply_output::failure(int error_number) const {
    return "cannot write " + name_ + ": " + std::strerror(error_number);
}

bool reply_output::open(const std::string& path, std::string* error,
                        app_platform::new_file made) {
    // For standard output name_ keeps "standard output" and owned_ stays false, so the stream is
    // never closed here.
    if (path.empty()) {
        app_platform::set_binary_output();
        file_ = stdout;
        to_terminal_ = app_platform::is_terminal(1);
    } else {
        // The path is escaped with text::for_terminal before it appears in messages.
        name_ = text::for_terminal(path);
        const app_platform::output_target target = app_platform::resolve_output(path);
        if (target.is == app_platform::output_target::kind::direct) {
            // Appended to: an open file that /dev/stdout names keeps what
            // came before.
            file_ = std::fopen(target.path.c_str(), "ab");
            if (file_ == nullptr) {
                *error = failure(errno);
                return false;
            }
        } else {
            std::string why;
            file_ = app_platform::create_beside(target.path, made, &temporary_, &why);
            if (file_ == nullptr) {
                *error = "cannot write " + name_ + ": " + why;
                return false;
            }
            path_ = target.path;
            // Registered so that an interrupt removes the half-written temporary.
            app_platform::add_interrupt_cleanup(temporary_.c_str());
        }
        owned_ = true;
    }
    // Full buffering even on a terminal: bytes appear only when flush runs after each reply.
    std::setvbuf(file_, nullptr, _IOFBF, OUTPUT_BUFFER_BYTES);
    return true;
}

bool reply_output::write(const char* data, std::size_t length, std::string* error) {
    // A short count sets failed_, and errno gives the reason: a full device gives "No space left
    // on device".
    if (std::fwrite(data, 1, length, file_) != length) {
        failed_ = true;
        *error = failure(errno);
        return false;
    }
    return true;
}

bool reply_output::flush(std::string* error) {
    if (std::fflush(file_) != 0) {
        failed_ = true;
        *error = failure(errno);
        return false;
    }
    return true;
}

bool reply_output::commit(std::string* error) {
    return finish_writing(error) && put_in_place(error);
}

bool reply_output::finish_writing(std::string* error) {
    if (!flush(error)) {
        abandon();
        return false;
    }
    std::string why;
    // All or nothing across a crash too: the data is on the disk before the
    // file takes its place.
    if (!temporary_.empty() && !app_platform::flush_to_disk(file_, &why)) {
        failed_ = true;
        *error = "cannot write " + name_ + ": " + why;
        abandon();
        return false;
    }
    if (owned_) {
        const bool closed = std::fclose(file_) == 0;
        // fclose can fail on its last buffered write, so its errno is saved before anything else
        // can change it.
        const int saved_errno = errno;
        file_ = nullptr;
        owned_ = false;
        if (!closed) {
            failed_ = true;
            *error = failure(saved_errno);
            abandon();
            return false;
        }
    }
    return true;
}

bool reply_output::put_in_place(std::string* error) {
    // Nothing is renamed for direct files or standard output.
    if (temporary_.empty()) {
        return true;
    }
    std::string why;
    if (!app_platform::replace_with(temporary_, path_, &why)) {
        failed_ = true;
        *error = "cannot write " + name_ + ": " + why;
        abandon();
        return false;
    }
    // Cleared so that the destructor's abandon does not remove the file now in place.
    temporary_.clear();
    return true;
}

void reply_output::abandon() {
    // Standard output and attached streams have owned_ false and are not closed.
    if (owned_ && file_ != nullptr) {
        std::fclose(file_);
    }
    file_ = nullptr;
    owned_ = false;
    if (!temporary_.empty()) {
        app_platform::remove_file(temporary_);
        app_platform::forget_interrupt_cleanup(temporary_.c_str());
        temporary_.clear();
    }
}

}  // namespace exchange
