#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kestrune {

// Where libavcodec's and its encoders' own messages go instead of standard error: warnings and errors become
// "codec: <component>: <message>" lines for the host's log, everything less severe (libx264's statistics, its
// CPU report) is dropped. Messages may come from any thread.
struct LibavLog {
    using Sink = std::function<void(const std::string& line)>;

    // Replaces libav's own logging (standard error) for the whole process; a later call replaces the sink.
    static void install(Sink sink);

    // The encoders tried for one session, and why those that failed did: what libav said while each was being
    // opened, collected on the opening thread instead of being logged line by line. Said once per process and
    // outcome, as one line in the host's words.
    class Choice {
    public:
        explicit Choice(std::string codecName);
        ~Choice();
        Choice(const Choice&) = delete;
        Choice& operator=(const Choice&) = delete;

        // Runs `open` (returning a libav status) for the encoder `name`, keeping what libav says meanwhile.
        int attempt(const std::string& name, const std::function<int()>& open);
        // The encoder `name` is not in this libavcodec.
        void missing(const std::string& name);
        // `name` opened and is used; absent when none did.
        void chose(const std::string& name, bool software);
        // "encoder: using libx264 for h264 (software); h264_nvenc unavailable: Cannot load libcuda.so.1", or
        // "encoder: no encoder for hevc; ..." when none opened.
        std::string text() const;

    private:
        struct Failure {
            std::string name;
            int status = 0;
            std::vector<std::string> said;
        };
        std::string codecName_;
        std::vector<Failure> failures_;
        std::string chosen_;
        bool software_ = false;
    };
};

} // namespace kestrune
