#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace kestrune {

// A serial queue for sockets: one thread running an Asio io_context, so every handler of the sockets bound to it
// runs one at a time on that thread. Shared by the listener and its connections, or owned by one dialled
// connection. The last owner may be a handler on the queue itself; the thread then winds down on its own.
class IoQueue {
public:
    explicit IoQueue(std::string label);
    ~IoQueue();
    IoQueue(const IoQueue&) = delete;
    IoQueue& operator=(const IoQueue&) = delete;

    asio::io_context& context() { return state_->context; }
    const std::string& label() const { return state_->label; }
    bool isCurrent() const { return std::this_thread::get_id() == state_->threadId; }

    template <typename F> void post(F&& task) { asio::post(state_->context, std::forward<F>(task)); }

    // One read buffer for every socket of the queue, for use by its handlers only (they run one at a time).
    // Allocated at the first use and never filled.
    uint8_t* scratch(size_t length);

    // The queue that dialled connections share, made when the first is dialled and ended with the last.
    static std::shared_ptr<IoQueue> shared(const std::string& label);

private:
    struct State {
        explicit State(std::string label) : label(std::move(label)) {}
        std::string label;
        asio::io_context context{1};
        asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
        std::thread::id threadId;
        std::unique_ptr<uint8_t[]> scratch;
        size_t scratchLength = 0;
    };
    std::shared_ptr<State> state_;
    std::thread thread_;
};

} // namespace kestrune
