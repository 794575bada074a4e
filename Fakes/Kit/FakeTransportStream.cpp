#include "Fakes/Kit/FakeTransportStream.hpp"

namespace kestrune {

struct FakeTransportStream::Pipe {
    std::mutex lock;
    std::condition_variable changed;
    Bytes data;
    bool writerFinished = false;
    bool cancelled = false;
};

std::pair<std::shared_ptr<FakeTransportStream>, std::shared_ptr<FakeTransportStream>>
FakeTransportStream::makePair(std::string firstDescription, std::string secondDescription) {
    auto aToB = std::make_shared<Pipe>();
    auto bToA = std::make_shared<Pipe>();
    auto a = std::make_shared<FakeTransportStream>();
    auto b = std::make_shared<FakeTransportStream>();
    a->out_ = aToB;
    a->in_ = bToA;
    a->description_ = std::move(firstDescription);
    b->out_ = bToA;
    b->in_ = aToB;
    b->description_ = std::move(secondDescription);
    return {a, b};
}

void FakeTransportStream::send(ByteView bytes) {
    if (bytes.empty()) return;
    {
        std::lock_guard<std::mutex> guard(out_->lock);
        if (closedLocally_) throw TransportError::cancelled();
        if (out_->writerFinished) throw TransportError::failed("send after finish");
        out_->data.insert(out_->data.end(), bytes.begin(), bytes.end());
    }
    out_->changed.notify_all();
}

std::optional<Bytes> FakeTransportStream::receive() {
    std::unique_lock<std::mutex> guard(in_->lock);
    in_->changed.wait(guard, [&] { return !in_->data.empty() || in_->writerFinished || in_->cancelled; });
    if (in_->cancelled) throw TransportError::cancelled();
    if (in_->data.empty()) return std::nullopt;
    Bytes chunk;
    chunk.swap(in_->data);
    return chunk;
}

void FakeTransportStream::close() {
    // Like a socket: our own waits end cancelled, the peer reads what was sent and then the end.
    {
        std::lock_guard<std::mutex> guard(in_->lock);
        in_->cancelled = true;
    }
    in_->changed.notify_all();
    {
        std::lock_guard<std::mutex> guard(out_->lock);
        out_->writerFinished = true;
        closedLocally_ = true;
    }
    out_->changed.notify_all();
}

void FakeTransportStream::finishWriting() {
    {
        std::lock_guard<std::mutex> guard(out_->lock);
        out_->writerFinished = true;
    }
    out_->changed.notify_all();
}

size_t FakeTransportStream::pendingByteCount() const {
    std::lock_guard<std::mutex> guard(in_->lock);
    return in_->data.size();
}

}  // namespace kestrune
