#pragma once

#include "KestruneHost/Session/DisplayTurns.hpp"
#include "KestruneHost/Session/HostSessionControl.hpp"
#include "KestruneHost/Session/HostSessionSettings.hpp"
#include "KestruneHost/Session/VideoEncoder.hpp"
#include "KestruneKit/Input/InputInjector.hpp"
#include "KestruneKit/Secure/SessionPeer.hpp"
#include "KestruneKit/Support/MainQueue.hpp"
#include "KestruneKit/Wire/ControlChannel.hpp"
#include "KestruneKit/Wire/DisplayGeometry.hpp"
#include "KestruneKit/Wire/Frame.hpp"
#include "KestruneKit/Wire/KestruneFeature.hpp"
#include "KestruneKit/Wire/SendQueueController.hpp"
#include "KestrunePlatform/Capture/CaptureSystem.hpp"
#include "KestrunePlatform/Encode/PixelBuffer.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kestrune {

class CaptureSystem;
class DisplayMirror;
class DisplayServer;
class EncoderBackend;
class EventPoster;
class InputPermissionProbe;
class ScreenCapturer;
class SessionConnection;
class SessionWindow;
class VirtualDisplay;
class WindowSystem;
struct CaptureDisplay;
struct CaptureFrame;

// One streaming session with one connected tablet: answers its hello, sets up the display on the main thread,
// streams captured and encoded frames, hands input to the injector and ends once, releasing what it holds.
// Protocol and streaming state lives on the session queue; displays, mirror, capturer and window on the main
// thread. Create it with create() on the main thread.
class HostSession final : public HostSessionControl, public std::enable_shared_from_this<HostSession> {
public:
    using Settings = HostSessionSettings;

    // The desktop the session works on.
    struct Environment {
        std::shared_ptr<MainQueue> main;
        std::shared_ptr<DisplayServer> displays; // also where the pointer mapping looks displays up
        std::shared_ptr<CaptureSystem> capture;
        // Whether the screen may be captured (the capture backend's probe); empty counts as granted.
        std::function<bool()> screenCaptureAccess;
        // Shows the screen-recording explainer; may be empty.
        std::function<void()> presentScreenRecordingExplainer;
        std::shared_ptr<WindowSystem> windows;                  // null: no test-pattern window
        std::shared_ptr<EventPoster> poster;                    // where injected input goes
        std::shared_ptr<InputPermissionProbe> inputPermissions; // null: nothing granted
        std::shared_ptr<EncoderBackend> encoderBackend;         // null: the machine's encoders
        // Whose turn it is at the displays; null: factory() makes one for all its sessions, and a session made
        // by create() takes no turns.
        std::shared_ptr<DisplayTurns> displayTurns;
        // Where the session's protocol and streaming state lives; null: each session makes a thread of its own.
        std::shared_ptr<MainQueue> sessionQueue;
    };

    // A client that has not said hello by then is ended with "protocol-error".
    static constexpr std::chrono::seconds helloTimeout{10};
    // How long the capturer gets to list the display.
    static constexpr double displayTimeout = 3.0;
    // Keyframe requests closer together than this are dropped.
    static constexpr uint64_t keyframeRequestInterval = 100'000'000;
    static constexpr int64_t floorBitsPerSecond = 2'000'000;
    // Pictures the encoder may hold at once: as many as it needs to hand each one back (its pipeline depth), but
    // never more than this; a captured frame beyond them is skipped.
    static constexpr size_t maxFramesInEncoder = 4;

    static std::shared_ptr<HostSession> create(Environment environment, std::shared_ptr<SessionConnection> connection,
                                               SessionPeer peer, std::string hostName, std::string hostFingerprint,
                                               Settings settings);
    // What the host model is given to make its sessions, all on this desktop.
    static HostSessionFactory factory(Environment environment);
    ~HostSession() override;
    HostSession(const HostSession&) = delete;
    HostSession& operator=(const HostSession&) = delete;

    // "video/hevc", "video/h264", "clock/sync", "input/absolute", "input/scroll", "input/keyboard".
    static const FeatureSet& hostFeatures();
    // The codec asked of the encoder: the one video codec the client agreed to when it agreed to exactly one,
    // otherwise the setting's.
    static VideoCodec codecFor(const FeatureSet& negotiated, VideoCodec setting);
    // Pixel sizes 1 to 16,384, an integer scale 1 to 4, a finite refresh rate in (0, 240].
    static bool servesGeometry(const DisplayGeometry& geometry);

    void start() override;
    void stop(GoodbyeReason reason) override;
    const SessionPeer& peer() const override { return peer_; }
    const std::string& hostName() const { return hostName_; }
    const std::string& hostFingerprint() const { return hostFingerprint_; }
    const Settings& settings() const { return settings_; }

private:
    HostSession(Environment environment, std::shared_ptr<SessionConnection> connection, SessionPeer peer,
                std::string hostName, std::string hostFingerprint, Settings settings);

    // Session queue.
    void handleFrame(const Frame& frame);
    void handleControl(const ControlChannel::HostBound& message);
    void handleKeyframeRequest();
    void handleHello(const ControlChannel::Hello& hello);
    void handleQualityHint(const ControlChannel::QualityHint& hint);
    void reject(RejectionReason reason, const std::string& detail);
    void sendWelcome(const DisplayGeometry& geometry, const std::string& clientName);
    void finish(GoodbyeReason reason);
    void teardown();
    void checkHello();
    void installEncoder(std::unique_ptr<VideoEncoder> encoder, const DisplayGeometry& geometry);
    void confirmStreaming(uint32_t captureID, bool scaled);
    void sendVideoFormat(VideoCodec codec, int64_t pixelWidth, int64_t pixelHeight, int64_t scale);
    // Whether to encode the next picture and whether as a keyframe; absent: skip it.
    std::optional<bool> decide();
    void handleCapturedFrame(std::shared_ptr<CaptureFrame> frame, int64_t presentationTime, uint64_t captureTime);
    void encodeFrame(SharedPixelBuffer buffer, int64_t presentationTime, uint64_t captureTime, bool forceKeyframe,
                     bool filler = false);
    void scheduleDrain();
    void drainEncoder(uint64_t submissionsThen);
    void refreshStillScreen();
    void sendFrame(VideoEncoder::Output output);
    void noteLostFrames(uint64_t captureTime);
    void expireLostFrames(uint64_t now);
    void markLost(int64_t frames);
    void handleInputProblem(const InputInjector::Problem& problem);
    void streamingFailed(const std::string& description);
    // The connection's thread.
    void connectionClosed(const std::exception_ptr& error);

    // Main thread.
    void setUpDisplay(const DisplayGeometry& geometry, const std::string& clientName, VideoCodec codec);
    void setUpDisplayInTurn(const DisplayGeometry& geometry, const std::string& clientName, VideoCodec codec);
    void startStreaming(uint32_t captureID, int64_t pixelWidth, int64_t pixelHeight, DisplayGeometry announced,
                        bool scaled, VideoCodec codec);
    void continueStreaming(const CaptureDisplay& display, uint32_t captureID, int64_t pixelWidth, int64_t pixelHeight,
                           const DisplayGeometry& announced, bool scaled, VideoCodec codec);
    void startCapture(const CaptureDisplay& display, uint32_t captureID, int64_t pixelWidth, int64_t pixelHeight,
                      bool scaled);
    void closeTestPattern();
    void teardownOnMain();

    const Environment environment_;
    const std::shared_ptr<SessionConnection> connection_;
    const SessionPeer peer_;
    const std::string hostName_;
    const std::string hostFingerprint_;
    const Settings settings_;
    const std::shared_ptr<MainQueue> queue_;

    // Session queue.
    std::unique_ptr<VideoEncoder> encoder_;
    std::unique_ptr<InputInjector> injector_;
    SendQueueController sendQueue_;
    FeatureSet negotiated_;
    uint64_t sequence_ = 0;
    bool needsKeyframe_ = true;
    bool followsDrop_ = false;
    uint64_t lastKeyframeRequest_ = 0;
    int64_t skippedFrames_ = 0;
    bool greeted_ = false;
    bool ended_ = false;
    // The frames inside the encoder, oldest first: an output that skips some shows they were lost there.
    struct InEncoder {
        uint64_t captureTime;
        uint64_t submitted;
        // The last picture again, submitted on a still screen only to push the frames before it out.
        bool filler = false;
    };
    std::deque<InEncoder> inEncoder_;
    size_t framesInEncoderAllowed_ = 1;
    uint64_t submissions_ = 0;
    // The last picture captured, for a keyframe the client asks for while the screen stands still.
    SharedPixelBuffer lastPicture_;
    int64_t lastPresentationTime_ = 0;
    uint64_t lastCaptureTime_ = 0;
    bool refreshPending_ = false;

    // Main thread.
    std::unique_ptr<VirtualDisplay> display_;
    std::shared_ptr<DisplayMirror> mirror_;
    std::shared_ptr<ScreenCapturer> capturer_;
    std::unique_ptr<SessionWindow> testPattern_;
    // Held from the display set-up until the display and mirror are gone.
    DisplayTurns::Turn displayTurn_;
    bool tornDownOnMain_ = false;
};

// The capturer's NV12 picture as the encoder takes it; null for a picture the encoder cannot take (odd or empty
// size).
SharedPixelBuffer pixelBufferFrom(std::shared_ptr<const CaptureFrame> frame);

} // namespace kestrune
