/*
 * Joins two streams through a pair of one-way pipes, so that what one end sends the other
 * receives. Each pipe has its own lock and condition: send appends and wakes the reader, while
 * receive blocks until bytes or an end arrive. Streams must come from makePair, which sets the
 * pipes that sending and receiving rely on.
 */
#include "Fakes/Kit/FakeTransportStream.hpp"

#include "KestruneKit/Support/ThreadAnnotations.hpp"

namespace kestrune {

struct FakeTransportStream::Pipe {
    Mutex lock;
    ConditionVariable changed;
    Bytes data KESTRUNE_GUARDED_BY(lock);
    bool writerFinished KESTRUNE_GUARDED_BY(lock) = false;
    bool writerClosed KESTRUNE_GUARDED_BY(lock) = false; // the writing end was closed, not only finished
    bool cancelled KESTRUNE_GUARDED_BY(lock) = false;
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
        MutexLock guard(out_->lock);
        // close sets both flags, so this test has to come first; otherwise a closed stream would
        // report a failed send instead of a cancelled one.
        if (out_->writerClosed) throw TransportError::cancelled();
        if (out_->writerFinished) throw TransportError::failed("send after finish");
        out_->data.insert(out_->data.end(), bytes.begin(), bytes.end());
    }
    out_->changed.notify_all();
}

std::optional<Bytes> FakeTransportStream::receive() {
    MutexLock guard(in_->lock);
    in_->changed.wait(guard, [&]() KESTRUNE_REQUIRES(in_->lock) {
        return !in_->data.empty() || in_->writerFinished || in_->cancelled;
    });
    // This end's own close wins over bytes still waiting, whereas a finished writer ends the
    // stream only once data is drained. Sends are not kept apart: 3 bytes and then 5 arrive as one
    // chunk of 8 if nothing was read in between.
    if (in_->cancelled) throw TransportError::cancelled();
    if (in_->data.empty()) return std::nullopt;
    Bytes chunk;
    chunk.swap(in_->data);
    return chunk;
}

void FakeTransportStream::close() {
    // Like a socket: our own waits end cancelled, the peer reads what was sent and then the end.
    {
        // The two locks are taken one after the other and not nested, so both ends can close at
        // once without deadlock.
        MutexLock guard(in_->lock);
        in_->cancelled = true;
    }
    in_->changed.notify_all();
    {
        MutexLock guard(out_->lock);
        out_->writerFinished = true;
        out_->writerClosed = true;
    }
    out_->changed.notify_all();
}

void FakeTransportStream::finishWriting() {
    {
        MutexLock guard(out_->lock);
        out_->writerFinished = true;
    }
    out_->changed.notify_all();
}

size_t FakeTransportStream::pendingByteCount() const {
    MutexLock guard(in_->lock);
    return in_->data.size();
}

} // namespace kestrune
