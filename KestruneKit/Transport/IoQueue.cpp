#include "KestruneKit/Transport/IoQueue.hpp"

#include "KestruneKit/Support/QueueAssert.hpp"
#include "KestruneKit/Support/ThreadAnnotations.hpp"
#include "KestruneKit/Transport/TcpConnection.hpp"

#include <asio/error.hpp>

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace kestrune {

namespace {

// Queues whose thread still runs. A connection that is still draining its close keeps its queue alive, possibly
// past the end of main(): at exit the queues are stopped before the library objects their handlers use go away.
class RunningQueues {
public:
    RunningQueues() {
        // Constructed first, so destroyed after us.
        asio::system_category();
        asio::error::get_misc_category();
        asio::error::get_netdb_category();
        asio::error::get_addrinfo_category();
    }
    ~RunningQueues() {
        // Closing connections finish their drain (bounded by its timer); whatever still runs after that is stopped.
        MutexLock guard(lock_);
        const auto drain = std::chrono::milliseconds(TcpConnection::drainMilliseconds + 500);
        const auto stopped = [&]() KESTRUNE_REQUIRES(lock_) { return running_.empty(); };
        if (idle_.wait_for(guard, drain, stopped)) return;
        for (auto* context : running_)
            context->stop();
        idle_.wait_for(guard, std::chrono::seconds(1), stopped);
    }

    void add(asio::io_context* context) {
        MutexLock guard(lock_);
        running_.push_back(context);
    }
    void remove(asio::io_context* context) {
        MutexLock guard(lock_);
        running_.erase(std::remove(running_.begin(), running_.end(), context), running_.end());
        idle_.notify_all();
    }

private:
    Mutex lock_;
    ConditionVariable idle_;
    std::vector<asio::io_context*> running_ KESTRUNE_GUARDED_BY(lock_);
};

RunningQueues& runningQueues() {
    static RunningQueues queues;
    return queues;
}

} // namespace

IoQueue::IoQueue(std::string label) : state_(std::make_shared<State>(std::move(label))) {
    auto& running = runningQueues();
    running.add(&state_->context);
    // The thread keeps the state (and so the io_context) alive until run() has returned.
    thread_ = std::thread([state = state_, &running] {
        state->context.run();
        running.remove(&state->context);
    });
    state_->threadId = thread_.get_id();
    // Thread names are limited to 15 characters.
    pthread_setname_np(thread_.native_handle(), state_->label.substr(0, 15).c_str());
}

uint8_t* IoQueue::scratch(size_t length) {
    KESTRUNE_ASSERT_ON(*this);
    if (state_->scratchLength < length) {
        state_->scratch.reset(new uint8_t[length]); // not value-initialised: never zero-filled
        state_->scratchLength = length;
    }
    return state_->scratch.get();
}

std::shared_ptr<IoQueue> IoQueue::shared(const std::string& label) {
    static Mutex lock;
    static std::weak_ptr<IoQueue> current;
    MutexLock guard(lock);
    auto queue = current.lock();
    if (!queue) {
        queue = std::make_shared<IoQueue>(label);
        current = queue;
    }
    return queue;
}

IoQueue::~IoQueue() {
    state_->work.reset();
    state_->context.stop();
    if (isCurrent()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

} // namespace kestrune
