#pragma once

#include "KestruneKit/Wire/Frame.hpp"
#include "KestruneKit/Wire/FrameCodec.hpp"
#include "KestruneKit/Wire/RecordLayer.hpp"

#include <memory>
#include <vector>

namespace kestrune {

// The receiving half of a secured connection: received stream bytes → records → frames, one record at a time, so
// that a rekey notice switches the receiving key exactly at the record boundary behind it (the sender may write
// both in one piece). It is the one owner of the receiving rekey. Complete records are opened straight from the
// received bytes (with an identity cipher, so are the pieces of split records) and each payload byte is copied
// once into its frame. A plain value used by one task.
class SessionReceiver {
public:
    SessionReceiver(std::shared_ptr<RecordCipher> cipher, Channel::Direction expecting)
        : records_(std::move(cipher)), decoder_(expecting) {}

    // Appends every frame completed by these bytes to `frames`, in stream order. Throws the record layer's, the
    // cipher's or the frame decoder's error; the frames of a failing call must then be dropped, and nothing may
    // be fed afterwards.
    void process(ByteView received, std::vector<Frame>& frames);

private:
    RecordLayer records_;
    FrameDecoder decoder_;
    Bytes opened_; // a record's plaintext, for ciphers that need room for it
};

} // namespace kestrune
