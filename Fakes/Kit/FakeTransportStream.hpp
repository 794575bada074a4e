#pragma once

#include "KestruneKit/Transport/TransportStream.hpp"

#include <deque>
#include <memory>
#include <utility>

namespace kestrune {

// An in-process stream for tests: two connected ends, bytes sent on one arrive at the other in order.
class FakeTransportStream final : public TransportStream {
public:
    static std::pair<std::shared_ptr<FakeTransportStream>, std::shared_ptr<FakeTransportStream>>
    makePair(std::string firstDescription = "memory-a", std::string secondDescription = "memory-b");

    TransportCapabilities capabilities() const override { return {false, false, std::nullopt, TransportPathKind::lan}; }
    void send(ByteView bytes) override;
    int64_t queuedByteCount() const override { return 0; }
    std::optional<Bytes> receive() override;
    void close() override;
    std::string remoteDescription() const override { return description_; }

    // Ends this side's writing: the peer reads what was sent, then end of stream.
    void finishWriting();
    // Bytes sent to this end and not yet received.
    size_t pendingByteCount() const;

    struct Pipe; // one direction

private:
    std::shared_ptr<Pipe> in_, out_;
    std::string description_;
};

} // namespace kestrune
