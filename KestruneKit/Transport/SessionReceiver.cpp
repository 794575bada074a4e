/*
 * Decodes each record of a chunk before opening the next, so a rekey notice takes effect in time.
 */
#include "KestruneKit/Transport/SessionReceiver.hpp"

#include "KestruneKit/Wire/ControlChannel.hpp"

namespace kestrune {

void SessionReceiver::process(ByteView received, std::vector<Frame>& frames) {
    while (auto plaintext = records_.openAvailable(received, opened_)) {
        if (plaintext->empty()) continue;
        const size_t before = frames.size();
        decoder_.append(*plaintext, frames);
        // Frames before this index came from earlier records; their notices were already acted on.
        for (size_t i = before; i < frames.size(); ++i)
            if (ControlChannel::rekeyRecordIndex(frames[i])) records_.rekeyReceiving();
    }
}

} // namespace kestrune
