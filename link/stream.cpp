// Reading replies of any length as a stream, on the block loop that every
// read shares.
#include "link.h"
#include "link_internal.h"

namespace {

// Each piece into the caller's chunk, then to the caller's sink.
class stream_reader final : public block_reader {
public:
    stream_reader(char* chunk, int chunk_size, link_reply_sink sink, void* context)
        : chunk_(chunk), chunk_size_(chunk_size), sink_(sink), context_(context) {}

    long long begin_block(std::int32_t length) override { return length; }

    char* place(long long left, long* most) override {
        *most = left < chunk_size_ ? static_cast<long>(left) : chunk_size_;
        return chunk_;
    }

    bool took(long count) override { return sink_(context_, chunk_, static_cast<int>(count)) == 0; }

private:
    char* chunk_;
    int chunk_size_;
    link_reply_sink sink_;
    void* context_;
};

}  // namespace

int link_read_stream(link_record* link, char* chunk, int chunk_size, link_reply_sink sink,
                     void* context) {
    if (link == nullptr) {
        return -1;
    }
    if (link->connected != 1) {
        return link_fail(link, link_failure::not_open);
    }
    if (chunk == nullptr || chunk_size <= 0 || sink == nullptr) {
        return link_fail(link, link_failure::bad_argument);
    }
    if (link_take_cancel(link)) {
        link_disconnect(link);
        return link_fail(link, link_failure::cancelled);
    }
    link->failure = link_failure::none;
    stream_reader reader(chunk, chunk_size, sink, context);
    return read_blocks(link, reader);
}
