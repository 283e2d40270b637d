#include "reply_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "ieee_block.h"
#include "memory.h"

namespace {

// Room made ahead of the bytes that have come: never more than this, however
// long a block announces itself to be, and the step from which a buffer
// asks for large pages (filled page by small page, a buffer of hundreds of
// megabytes spends most of its time in page faults).
constexpr std::size_t STEP_BYTES = std::size_t{4} << 20;
constexpr std::size_t FIRST_BYTES = 4096;

}  // namespace

reply_buffer::reply_buffer(std::size_t most_bytes, double most_seconds)
    : most_bytes_(most_bytes),
      most_seconds_(most_seconds),
      started_(std::chrono::steady_clock::now()) {}

reply_buffer::~reply_buffer() { std::free(bytes_); }

reply_buffer::reply_buffer(reply_buffer&& other) noexcept
    : bytes_(std::exchange(other.bytes_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      most_bytes_(other.most_bytes_),
      most_seconds_(other.most_seconds_),
      started_(other.started_),
      announced_(std::exchange(other.announced_, 0)),
      first_piece_(std::exchange(other.first_piece_, true)),
      stopped_(std::exchange(other.stopped_, limit::none)) {}

reply_buffer& reply_buffer::operator=(reply_buffer&& other) noexcept {
    if (this != &other) {
        std::free(bytes_);
        bytes_ = std::exchange(other.bytes_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        most_bytes_ = other.most_bytes_;
        most_seconds_ = other.most_seconds_;
        started_ = other.started_;
        announced_ = std::exchange(other.announced_, 0);
        first_piece_ = std::exchange(other.first_piece_, true);
        stopped_ = std::exchange(other.stopped_, limit::none);
    }
    return *this;
}

int reply_buffer::take(void* self, const char* data, int length) {
    return static_cast<reply_buffer*>(self)->append(data, static_cast<std::size_t>(length)) ? 0
                                                                                            : -1;
}

bool reply_buffer::make_room(std::size_t more) {
    // Room for the bytes and a NUL after them (see release()).
    const std::size_t wanted = size_ + more + 1;
    if (wanted <= capacity_) {
        return true;
    }
    // Half again, at least what is wanted. With an announced length: up to
    // it, but never further ahead of the bytes that have come than a step or
    // as many again as have come, so that what is reserved follows what
    // arrives.
    std::size_t grown = std::max({wanted, capacity_ + capacity_ / 2, FIRST_BYTES});
    if (announced_ != 0 && wanted <= announced_ + 1) {
        grown = std::min(announced_ + 1, std::max({wanted, size_ + STEP_BYTES, 2 * size_}));
    }
    if (most_bytes_ != 0) {
        grown = std::min(grown, std::max(wanted, most_bytes_ + 1));
    }
    void* moved = std::realloc(bytes_, grown);
    if (moved == nullptr) {
        return false;
    }
    bytes_ = static_cast<char*>(moved);
    capacity_ = grown;
    if (grown >= STEP_BYTES) {
        memory::prefer_large_pages(bytes_, grown);
    }
    return true;
}

void reply_buffer::note_first_piece(const char* data, std::size_t length) {
    if (!first_piece_ || length == 0) {
        return;
    }
    first_piece_ = false;
    const ieee_block::header header = ieee_block::read_header(data, length);
    if (header.is == ieee_block::header::kind::definite &&
        header.announced <= SIZE_MAX - header.bytes - 1) {
        // The header, the data and a closing line feed.
        announced_ = header.bytes + static_cast<std::size_t>(header.announced) + 1;
    }
}

bool reply_buffer::within_time() {
    if (most_seconds_ > 0 &&
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count() >
            most_seconds_) {
        stopped_ = limit::seconds;
        return false;
    }
    return true;
}

bool reply_buffer::append(const char* data, std::size_t length) {
    if (most_bytes_ != 0 && (length > most_bytes_ || size_ > most_bytes_ - length)) {
        stopped_ = limit::bytes;
        return false;
    }
    note_first_piece(data, length);
    if (!make_room(length)) {
        stopped_ = limit::memory;
        return false;
    }
    if (length > 0) {
        std::memcpy(bytes_ + size_, data, length);
        size_ += length;
    }
    return within_time();
}

char* reply_buffer::room(std::size_t* length) {
    // One byte is kept for the NUL after the bytes (see release()).
    if (capacity_ < size_ + 2 && !make_room(1)) {
        stopped_ = limit::memory;
        *length = 0;
        return nullptr;
    }
    *length = capacity_ - size_ - 1;
    return bytes_ + size_;
}

bool reply_buffer::filled(std::size_t length) {
    note_first_piece(bytes_ + size_, length);
    size_ += length;
    if (most_bytes_ != 0 && size_ > most_bytes_) {
        stopped_ = limit::bytes;
        return false;
    }
    return within_time();
}

char* reply_buffer::release(std::size_t* length) {
    if (!make_room(0)) {
        return nullptr;
    }
    // A reply shorter than its room (a block that announced more than came)
    // keeps no more than it needs.
    if (capacity_ - size_ > 4096 && capacity_ - size_ > size_ / 8) {
        if (void* fitted = std::realloc(bytes_, size_ + 1); fitted != nullptr) {
            bytes_ = static_cast<char*>(fitted);
            capacity_ = size_ + 1;
        }
    }
    bytes_[size_] = '\0';
    *length = size_;
    char* const given = std::exchange(bytes_, nullptr);
    size_ = 0;
    capacity_ = 0;
    announced_ = 0;
    first_piece_ = true;
    return given;
}

void reply_buffer::clear() {
    std::free(std::exchange(bytes_, nullptr));
    size_ = 0;
    capacity_ = 0;
    announced_ = 0;
    first_piece_ = true;
    stopped_ = limit::none;
    started_ = std::chrono::steady_clock::now();
}

void reply_buffer::reuse() {
    size_ = 0;
    announced_ = 0;
    first_piece_ = true;
    stopped_ = limit::none;
    started_ = std::chrono::steady_clock::now();
}
