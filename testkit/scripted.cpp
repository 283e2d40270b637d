#include "scripted.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "wire/wire.h"

namespace testkit {

std::string block(std::string_view data, bool end, std::int64_t length, std::uint8_t flags) {
    std::string out;
    const std::uint8_t used_flags =
        flags != 0 ? flags
                   : static_cast<std::uint8_t>(wire::FLAG_DATA | (end ? wire::FLAG_END : 0));
    wire::append_header(
        out,
        static_cast<std::uint32_t>(length < 0 ? static_cast<std::int64_t>(data.size()) : length),
        used_flags);
    out.append(data);
    return out;
}

std::string header(std::uint8_t flags, std::uint32_t length) {
    std::string out;
    wire::append_header(out, length, flags);
    return out;
}

script reply(std::string_view data) { return script{{step{0, block(data)}}, then::serve_on}; }

scripted_instrument::scripted_instrument(const std::string& address, std::vector<script> scripts)
    : shared_(std::make_shared<shared>()) {
    shared_->scripts = std::move(scripts);

    class scripted_session : public sim::session {
    public:
        explicit scripted_session(std::shared_ptr<shared> state) : state_(std::move(state)) {}

        void on_bytes(std::string_view bytes) override {
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->received.append(bytes);
        }

        void on_message(std::string_view message, sim::channel& out) override {
            script chosen;
            {
                std::lock_guard<std::mutex> lock(state_->mutex);
                state_->messages.emplace_back(message);
                if (next_ >= state_->scripts.size()) {
                    return;
                }
                chosen = state_->scripts[next_++];
            }
            for (const step& each : chosen.steps) {
                if (!out.pause(std::chrono::milliseconds(each.delay_milliseconds)) ||
                    !out.write(each.bytes)) {
                    return;
                }
            }
            switch (chosen.ending) {
                case then::serve_on:
                    break;
                case then::close:
                    out.close();
                    break;
                case then::reset:
                    out.reset();
                    break;
                case then::hold:
                    out.hold();
                    break;
                case then::half_close:
                    out.half_close();
                    break;
                case then::repeat_last:
                    while (!chosen.steps.empty() &&
                           out.pause(
                               std::chrono::milliseconds(chosen.steps.back().delay_milliseconds)) &&
                           out.write(chosen.steps.back().bytes)) {
                    }
                    out.close();
                    break;
            }
        }

    private:
        std::shared_ptr<shared> state_;
        std::size_t next_ = 0;
    };

    sim::server_options options;
    options.address = address;
    options.make_session = [state = shared_] { return std::make_unique<scripted_session>(state); };
    std::string error;
    server_ = sim::server::start(std::move(options), &error);
    if (!server_) {
        throw std::runtime_error(error);
    }
}

int scripted_instrument::wait_for_connections(int count) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (server_->accepted() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return server_->accepted();
}

std::string scripted_instrument::received() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->received;
}

std::vector<std::string> scripted_instrument::messages() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->messages;
}

}  // namespace testkit
