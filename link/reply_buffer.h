// A reply kept whole in one buffer: for the C interface's reads, the
// consoles' kept replies and the scan's identities alike.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

/// Keeps the pieces of one reply in one buffer of malloc memory, under a
/// cap on its bytes and on the time it takes. A reply that starts with an
/// IEEE 488.2 block gets room for the length the block announces as its
/// bytes come, never more than a bounded step ahead of them: a header that
/// announces a gigabyte and is followed by a few bytes reserves no
/// gigabyte. Large buffers ask for large pages.
class reply_buffer {
public:
    /// `most_bytes` 0: no cap; `most_seconds` 0: no cap.
    explicit reply_buffer(std::size_t most_bytes = 0, double most_seconds = 0);
    ~reply_buffer();
    reply_buffer(reply_buffer&& other) noexcept;
    reply_buffer& operator=(reply_buffer&& other) noexcept;
    reply_buffer(const reply_buffer&) = delete;
    reply_buffer& operator=(const reply_buffer&) = delete;

    /// Takes the next piece: a link_reply_sink, its context the buffer. -1
    /// stops the read once a cap is passed or memory runs out (stopped()).
    static int take(void* self, const char* data, int length);

    /// Adds `length` bytes. False, with stopped() saying why, when they
    /// would pass a cap or memory ran out.
    bool append(const char* data, std::size_t length);

    /// For a reader that fills the buffer in place (no copy): the free room
    /// after the bytes, at least one byte, made as append() would make it,
    /// with its length; nullptr (stopped() says memory) when none could be
    /// had. filled() then counts the bytes stored there, false when they
    /// pass a cap, as append().
    char* room(std::size_t* length);
    bool filled(std::size_t length);

    enum class limit { none, bytes, seconds, memory };
    /// Which cap stopped the reply, if one did.
    limit stopped() const { return stopped_; }

    std::size_t most_bytes() const { return most_bytes_; }
    double most_seconds() const { return most_seconds_; }

    std::string_view view() const { return {bytes_, size_}; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }

    /// Hands the bytes over as malloc memory, followed by a NUL byte and no
    /// more room than they need (free() it); the buffer is empty after.
    /// nullptr when no memory could be had for the NUL.
    char* release(std::size_t* length);

    /// Lets the memory go; the caps stay, and the clock starts again.
    void clear();

    /// Empties the buffer for the next reply but keeps its memory (a
    /// reader of one reply after another of the same size).
    void reuse();

    /// The bytes, to be changed in place (samples turned to another byte
    /// order, say).
    char* bytes() { return bytes_; }

private:
    bool make_room(std::size_t more);
    void note_first_piece(const char* data, std::size_t length);
    bool within_time();

    char* bytes_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    std::size_t most_bytes_;
    double most_seconds_;
    std::chrono::steady_clock::time_point started_;
    std::size_t announced_ = 0;  // the whole reply a block header announced; 0: none
    bool first_piece_ = true;
    limit stopped_ = limit::none;
};
