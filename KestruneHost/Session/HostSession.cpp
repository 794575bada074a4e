/*
 * Runs one client's session from hello to teardown, split between a serial session queue for
 * protocol, encoding and sending, and the main queue for displays and capture. An accepted hello
 * leads, through posts that alternate between the two, to a virtual display, a welcome, an input
 * injector, an encoder and then capture. Captured pictures cross to the session queue, pass the
 * send queue's verdict and a limit on pictures inside the encoder, and return as output to be
 * numbered and sent. ended_ is kept on the session queue and tornDownOnMain_ on the main queue,
 * because work posted earlier may find the session over.
 */
#include "KestruneHost/Session/HostSession.hpp"

#include "KestruneHost/Session/DisplayInventory.hpp"
#include "KestruneHost/Session/DisplayMirror.hpp"
#include "KestruneHost/Session/HostLog.hpp"
#include "KestruneHost/Session/ScreenCapturer.hpp"
#include "KestruneHost/Session/VirtualDisplay.hpp"
#include "KestruneHost/Session/WindowSystem.hpp"
#include "KestruneKit/Input/DesktopEventSink.hpp"
#include "KestruneKit/Input/InputInjector.hpp"
#include "KestruneKit/Input/PointerMapping.hpp"
#include "KestruneKit/Support/ErrorText.hpp"
#include "KestruneKit/Support/MonotonicClock.hpp"
#include "KestruneKit/Support/QueueAssert.hpp"
#include "KestruneKit/Support/SerialQueue.hpp"
#include "KestruneKit/Transport/SessionConnection.hpp"
#include "KestruneKit/Wire/ChannelError.hpp"
#include "KestruneKit/Wire/FeatureGate.hpp"
#include "KestruneKit/Wire/KestruneProtocol.hpp"
#include "KestruneKit/Wire/VideoChannel.hpp"
#include "KestrunePlatform/Capture/CaptureFrame.hpp"
#include "KestrunePlatform/Display/DisplayServer.hpp"

#include <malloc.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace kestrune {

namespace {

std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const auto& part : parts) {
        // The separator depends on the text so far, not on the position: {"a", "b"} gives "a, b",
        // while {"", "b"} gives "b". An empty list gives an empty string.
        if (!text.empty()) text += ", ";
        text += part;
    }
    return text;
}

// Shortest decimal form with at least one fractional digit: 2.0, 1366.5.
std::string decimal(double value) {
    char text[64];
    // The shortest form of a double fits in 64 characters, so the conversion cannot run out of
    // room and its error code needs no check.
    auto result = std::to_chars(text, text + sizeof text, value);
    std::string s(text, result.ptr);
    // A whole number such as 2 comes out as "2" and gets ".0". Exponent forms such as 1e+30 stay
    // as they are, and so do infinities and NaN, where ".0" would make no sense.
    if (std::isfinite(value) && s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

// What a thrown error says, made safe for one log line: decoders may quote what the peer sent.
std::string describe(const std::exception_ptr& error) {
    return printableName(errorText(error));
}

// Turns a peer's figure in thousands into units without overflow: 20000 gives 20000000, and
// anything beyond the range divided by 1000 sticks at the end of the range. Multiplying first and
// checking afterwards would be undefined for signed integers.
int64_t saturatingKilo(int64_t kilo) {
    constexpr int64_t limit = std::numeric_limits<int64_t>::max() / 1000;
    if (kilo > limit) return std::numeric_limits<int64_t>::max();
    if (kilo < -limit) return std::numeric_limits<int64_t>::min();
    return kilo * 1000;
}

// Adds counts without signed overflow. With a positive b the sum sticks at the maximum, so the
// skipped-frame counter can never wrap to a negative number.
int64_t saturatingAdd(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? std::numeric_limits<int64_t>::max() : 0;
    return sum;
}

// A frame the encoder has given nothing back for in this long was lost inside it (a failure or a drop reports
// nothing to the session).
constexpr uint64_t lostInEncoderAfter = 250'000'000;

// A session's pictures and the encoder's planes are megabytes each and live only as long as the session. The
// allocator's own threshold rises after the first such block is freed, after which they come from the heap and stay
// with it: a host running for weeks grew by some 25 MB a session. Blocks from 1 MiB up get pages of their own.
void keepLargeBlocksOffTheHeap() {
    // No thread-safe way to tune the allocator exists: mallopt takes the arena's lock, the static makes this the only
    // call, and an allocation racing it sees the old threshold or the new one.
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    static const bool set = mallopt(M_MMAP_THRESHOLD, 1 << 20) == 1;
    (void)set;
}

} // namespace

// Wraps a captured frame for the encoder without copying its planes, or returns null when the
// shape does not qualify: missing planes, sizes that are not positive and even, or strides shorter
// than the width. The upper limits make the narrowing to int32_t below lossless.
// handleCapturedFrame counts a null as a skipped frame.
SharedPixelBuffer pixelBufferFrom(std::shared_ptr<const CaptureFrame> frame) {
    if (!frame || frame->width <= 0 || frame->height <= 0 || frame->width % 2 || frame->height % 2 ||
        frame->width > std::numeric_limits<int32_t>::max() || frame->height > std::numeric_limits<int32_t>::max() ||
        frame->yStride < frame->width || frame->uvStride < frame->width ||
        frame->yStride > std::numeric_limits<int32_t>::max() || frame->uvStride > std::numeric_limits<int32_t>::max() ||
        !frame->yPlane || !frame->uvPlane)
        return nullptr;
    // The encoder reads the capturer's planes in place; the frame goes back to its pool when the encoder is done.
    auto buffer = std::make_shared<PixelBuffer>();
    buffer->width = int32_t(frame->width);
    buffer->height = int32_t(frame->height);
    buffer->lumaStride = int32_t(frame->yStride);
    buffer->chromaStride = int32_t(frame->uvStride);
    buffer->captureTime = frame->captureNanoseconds;
    buffer->borrowedLuma = frame->yPlane;
    buffer->borrowedChroma = frame->uvPlane;
    // Must stay the last use of `frame`, since the move empties it. The buffer's plane pointers
    // point into the frame's memory, and this reference keeps that memory alive as long as the
    // buffer exists.
    buffer->owner = std::move(frame);
    return buffer;
}

// Sessions have to be owned by a shared_ptr, because nearly every step posts a lambda holding
// shared_from_this() or weak_from_this(). The allocator threshold is set first, so that it applies
// before the session allocates any picture.
std::shared_ptr<HostSession> HostSession::create(Environment environment, std::shared_ptr<SessionConnection> connection,
                                                 SessionPeer peer, std::string hostName, std::string hostFingerprint,
                                                 Settings settings) {
    keepLargeBlocksOffTheHeap();
    return std::shared_ptr<HostSession>(new HostSession(std::move(environment), std::move(connection), std::move(peer),
                                                        std::move(hostName), std::move(hostFingerprint), settings));
}

// The initialiser of queue_ reads environment_, the member, because the parameter of almost the
// same name has been moved from by then. A queue supplied by the environment is used as it is;
// otherwise the session gets a serial queue of its own. The configured bitrate is the ceiling
// within which the send queue controller moves.
HostSession::HostSession(Environment environment, std::shared_ptr<SessionConnection> connection, SessionPeer peer,
                         std::string hostName, std::string hostFingerprint, Settings settings)
    : environment_(std::move(environment)), connection_(std::move(connection)), peer_(std::move(peer)),
      hostName_(std::move(hostName)), hostFingerprint_(std::move(hostFingerprint)), settings_(settings),
      queue_(environment_.sessionQueue ? environment_.sessionQueue : std::make_shared<SerialQueue>("session")),
      sendQueue_(SendQueueController::Configuration{.ceilingBitsPerSecond = settings.bitsPerSecond,
                                                    .framesPerSecond = 60,
                                                    .floorBitsPerSecond = floorBitsPerSecond,
                                                    .stepFraction = 0.25,
                                                    .adjustInterval = 0.5,
                                                    .recoveryInterval = 3.0,
                                                    .recoveryFraction = 0.5},
                 MonotonicClock::now()) {}

HostSessionFactory HostSession::factory(Environment environment) {
    // Made once, before the lambda copies the environment, so that all sessions from this factory
    // queue for the same turns. Creating it inside the lambda would give each session a turn of
    // its own and nobody would wait.
    if (!environment.displayTurns) environment.displayTurns = DisplayTurns::make(environment.main);
    return [environment](std::shared_ptr<SessionConnection> connection, SessionPeer peer, std::string hostName,
                         std::string hostFingerprint,
                         HostSessionSettings settings) -> std::shared_ptr<HostSessionControl> {
        return create(environment, std::move(connection), std::move(peer), std::move(hostName),
                      std::move(hostFingerprint), settings);
    };
}

HostSession::~HostSession() = default;

const FeatureSet& HostSession::hostFeatures() {
    static const FeatureSet features{KestruneFeature::videoHEVC,   KestruneFeature::videoH264,
                                     KestruneFeature::clockSync,   KestruneFeature::inputAbsolute,
                                     KestruneFeature::inputScroll, KestruneFeature::inputKeyboard};
    return features;
}

// The negotiated set decides only when it holds exactly one codec. With H.264 alone the result is
// H.264 even if the setting says HEVC; with both, or with neither, the setting is returned.
VideoCodec HostSession::codecFor(const FeatureSet& negotiated, VideoCodec setting) {
    const bool hevc = negotiated.count(KestruneFeature::videoHEVC) > 0;
    const bool h264 = negotiated.count(KestruneFeature::videoH264) > 0;
    if (hevc != h264) return hevc ? VideoCodec::hevc : VideoCodec::h264;
    return setting;
}

bool HostSession::servesGeometry(const DisplayGeometry& geometry) {
    return VirtualDisplay::withinLimits(geometry);
}

// Lifecycle

void HostSession::start() {
    // The connection keeps these callbacks and the session keeps the connection, so a strong
    // pointer in them would form a cycle that never gets freed. Each callback therefore takes a
    // weak one and does nothing to a session that is gone.
    std::weak_ptr<HostSession> weak = weak_from_this();
    // Frames are posted one by one to the serial session queue, which keeps their order of arrival
    // and lets the handlers use session state without locks.
    connection_->onFrame = [weak](Frame frame) {
        if (auto self = weak.lock()) self->queue_->post([self, frame = std::move(frame)] { self->handleFrame(frame); });
    };
    connection_->onClose = [weak](const std::exception_ptr& error) {
        hostLog("session: connection closed " + (error ? "(" + describe(error) + ")" : std::string()));
        if (auto self = weak.lock()) self->connectionClosed(error);
    };
    // An authenticated peer that never says hello must not hold the host's only session.
    environment_.main->postAfter(helloTimeout, [weak] {
        if (auto self = weak.lock()) self->queue_->post([self] { self->checkHello(); });
    });
    // Comes last, so that both callbacks are in place before the first frame or an early close can
    // arrive.
    connection_->start();
}

// Can be called from any thread, including the session queue itself, since it only posts. The
// strong reference keeps the session alive until finish() has run.
void HostSession::stop(GoodbyeReason reason) {
    queue_->post([self = shared_from_this(), reason] { self->finish(reason); });
}

// The timer is never cancelled. It fires for healthy sessions too, and the two flags turn it into
// a no-op once a hello has been handled or the session has ended.
void HostSession::checkHello() {
    KESTRUNE_ASSERT_ON(*queue_);
    if (greeted_ || ended_) return;
    hostLog("session: no hello within 10 s, closing");
    finish(GoodbyeReason::protocolError);
}

// Ends the session from the host's side with a goodbye. The goodbye has to be handed over before
// the connection is told to finish, and teardown() then sets ended_, so a second call returns at
// the top.
void HostSession::finish(GoodbyeReason reason) {
    KESTRUNE_ASSERT_ON(*queue_);
    if (ended_) return;
    try {
        connection_->send(ControlChannel::goodbye(ControlChannel::Goodbye(reason)));
    } catch (const std::exception&) {
        // A goodbye that cannot be encoded is not sent; the session ends all the same.
    }
    connection_->finish();
    teardown();
}

// The error has already been logged by the onClose callback. The teardown is posted because the
// close may be reported on a thread other than the session queue.
void HostSession::connectionClosed(const std::exception_ptr&) {
    queue_->post([self = shared_from_this()] { self->teardown(); });
}

// The session queue's half of the end, reached from finish(), reject(), a client goodbye, a closed
// connection and a welcome that cannot be encoded. Several of these can happen to one session, and
// ended_ lets only the first through.
void HostSession::teardown() {
    KESTRUNE_ASSERT_ON(*queue_);
    if (ended_) return;
    ended_ = true;
    // Reported even if streaming was never confirmed, so the listener must accept false without a
    // true before it.
    if (onStreaming) onStreaming(false);
    // Encoder output already posted to this queue still arrives after this; sendFrame() drops it
    // by looking at ended_. Clearing lastPicture_ lets go of the captured frame that it borrows.
    encoder_.reset();
    inEncoder_.clear();
    lastPicture_.reset();
    if (injector_) {
        // Keys and buttons still held are let go while the injector exists; otherwise they would
        // stay pressed on the desktop after the client has left.
        injector_->releaseAll();
        injector_.reset();
        // After the releases: the lock state and lent keys go back as the desktop had them.
        if (environment_.poster) environment_.poster->endOfInput();
    }
    // The strong reference keeps the session, and with it the mirror and the display, alive until
    // the main queue has put the desktop back.
    environment_.main->post([self = shared_from_this()] { self->teardownOnMain(); });
}

// The main queue's half of the end, in two tasks. The first sets the flag that stops pending
// set-up steps and takes the capturer out of the session; the second, posted behind it, stops the
// capture and removes the displays.
void HostSession::teardownOnMain() {
    KESTRUNE_ASSERT_ON(*environment_.main);
    tornDownOnMain_ = true;
    closeTestPattern();
    auto capturer = std::move(capturer_);
    capturer_.reset();
    // The order here matters: the stream stops before its display goes, and the configuration is
    // restored while the virtual display it refers to still exists. Mirror and capturer may both
    // be absent when the session ended during set-up.
    environment_.main->post([self = shared_from_this(), capturer] {
        if (capturer) {
            try {
                capturer->stop();
            } catch (const std::exception&) {
                // The displays are restored and removed whatever the stream said.
            }
        }
        if (self->mirror_) {
            self->mirror_->restore();
            self->mirror_.reset();
        }
        self->display_.reset();
        // Given back only after the display is gone, so that the next session does not find it in
        // its inventory.
        self->displayTurn_.reset();
        hostLog("session: ended, virtual display removed");
        if (self->onEnded) self->onEnded();
    });
}

void HostSession::closeTestPattern() {
    KESTRUNE_ASSERT_ON(*environment_.main);
    if (!testPattern_) return;
    testPattern_->close();
    testPattern_.reset();
}

// Frames and control

void HostSession::handleFrame(const Frame& frame) {
    // Dispatches one received frame by channel. Anything thrown while decoding or handling it
    // counts as a protocol error and ends the session, whereas an unknown control type is only
    // logged and skipped.
    KESTRUNE_ASSERT_ON(*queue_);
    try {
        switch (frame.channel) {
        case Channel::control: {
            auto message = ControlChannel::decodeHostBound(frame);
            if (!message) {
                hostLog("session: skipping unknown control type " + std::to_string(frame.type) + " (§3.1)");
                return;
            }
            handleControl(*message);
            return;
        }
        case Channel::video:
            if (VideoChannel::decodeHostBound(frame)) handleKeyframeRequest();
            return;
        case Channel::input:
            // There is no injector before the display is set up, when no pointer mapping was
            // found, or after teardown. Input is dropped in these cases rather than kept, so old
            // clicks are not replayed later.
            if (!injector_) {
                hostLog("session: input frame before the display exists, dropped");
                return;
            }
            injector_->handle(frame);
            return;
        case Channel::micAudio:
        case Channel::clipboard:
            return;
        case Channel::systemAudio:
            // Thrown to share the handler below: a client that sends on the host's own audio
            // channel is disconnected like one that sends garbage.
            throw ChannelError::wrongDirection(Channel::systemAudio);
        }
    } catch (const std::exception& error) {
        hostLog("session: protocol error, closing — " + printableName(error.what()));
        // stop() only posts, so frames that were already waiting on this queue are still handled
        // before the session finishes.
        stop(GoodbyeReason::protocolError);
    }
}

// Marks the next encoded picture as a keyframe and arranges for one on a still screen. Requests
// that come within keyframeRequestInterval of the last accepted one are ignored, so a client
// repeating itself cannot turn the stream into keyframes.
void HostSession::handleKeyframeRequest() {
    KESTRUNE_ASSERT_ON(*queue_);
    const uint64_t now = MonotonicClock::now();
    // Zero means that no request has been accepted yet, so the first one passes whatever the clock
    // says.
    if (lastKeyframeRequest_ != 0 && now - lastKeyframeRequest_ <= keyframeRequestInterval) return;
    lastKeyframeRequest_ = now;
    needsKeyframe_ = true;
    // A still screen captures nothing new: unless a frame comes within two frame times, the last picture is
    // encoded again so that the client gets its keyframe.
    if (refreshPending_ || !encoder_) return;
    // One timer at a time is enough: needsKeyframe_ stays set until a picture is submitted, and
    // the pending refresh will see it.
    refreshPending_ = true;
    // A frame rate of zero or less falls back to 60, which also avoids a division by zero. Two
    // frame times are then 2'000'000'000 / 60 = 33'333'333 ns, about 33 ms.
    const int64_t fps = settings_.framesPerSecond > 0 ? settings_.framesPerSecond : 60;
    std::weak_ptr<HostSession> weak = weak_from_this();
    environment_.main->postAfter(std::chrono::nanoseconds(2'000'000'000 / fps), [weak] {
        if (auto self = weak.lock()) self->queue_->post([self] { self->refreshStillScreen(); });
    });
}

void HostSession::refreshStillScreen() {
    KESTRUNE_ASSERT_ON(*queue_);
    refreshPending_ = false;
    // A picture captured in the meantime has gone through encodeFrame(), which clears
    // needsKeyframe_, so the refresh then has nothing to do. Without a last picture the request
    // stays open for the first capture.
    if (ended_ || !encoder_ || !needsKeyframe_ || !lastPicture_) return;
    // Entries that timed out are cleared first. If that marks a loss, the keyframe forced on the
    // next line answers it as well.
    expireLostFrames(MonotonicClock::now());
    encodeFrame(lastPicture_, lastPresentationTime_, lastCaptureTime_, true);
}

void HostSession::handleControl(const ControlChannel::HostBound& message) {
    KESTRUNE_ASSERT_ON(*queue_);
    if (auto* hello = std::get_if<ControlChannel::Hello>(&message)) {
        if (greeted_) {
            hostLog("session: second hello ignored");
            return;
        }
        // Set before the test for the end, and never reset: one hello is accepted per session,
        // because a second would set up a second display.
        greeted_ = true;
        if (ended_) return;
        handleHello(*hello);
    } else if (auto* goodbye = std::get_if<ControlChannel::Goodbye>(&message)) {
        hostLog("session: client goodbye (" + printableName(goodbye->reason) + ")");
        // Posted behind the work already waiting on this queue. No goodbye goes back, since the
        // client has announced its own end; this is why finish() is not used here.
        queue_->post([self = shared_from_this()] {
            self->connection_->finish();
            self->teardown();
        });
    } else if (auto* ping = std::get_if<ControlChannel::ClockPing>(&message)) {
        // The client's own time is echoed beside the host's clock, which lets the client match the
        // answer to its ping and estimate the offset between the clocks.
        connection_->sendLatest(ControlChannel::clockPong(ping->clientTime, MonotonicClock::now()));
    } else if (std::get_if<ControlChannel::Rekey>(&message)) {
        // The receive task switched the receiving key at the notice's record boundary, before this frame was
        // handed on; a second switch here would break every later record.
    } else if (auto* hint = std::get_if<ControlChannel::QualityHint>(&message)) {
        handleQualityHint(*hint);
    } else if (auto* report = std::get_if<LatencyReport>(&message)) {
        hostLog("latency: " + report->summary() + " skipped " + std::to_string(skippedFrames_));
        // Restarting the count makes the figure in each latency line cover only the frames skipped
        // since the previous report.
        skippedFrames_ = 0;
        if (onReport) onReport(*report);
    }
}

void HostSession::handleQualityHint(const ControlChannel::QualityHint& hint) {
    KESTRUNE_ASSERT_ON(*queue_);
    if (hint.maxBitrateKbps) {
        hostLog("session: client asked for at most " + std::to_string(*hint.maxBitrateKbps) + " kbps");
        // The encoder gets the lower of the client's limit and the controller's current rate: 8000
        // kbps against 20 Mbps sets 8 Mbps, and 50000 kbps leaves it at 20. The saturating
        // conversion keeps an absurdly large limit from wrapping to a negative rate and winning
        // the comparison.
        if (encoder_) encoder_->setBitrate(std::min(saturatingKilo(*hint.maxBitrateKbps), sendQueue_.bitsPerSecond()));
    }
    if (hint.maxFPS) hostLog("session: client asked for at most " + std::to_string(*hint.maxFPS) + " fps");
}

// Checks the hello on the session queue before anything on the desktop is touched, and passes on
// to the main queue only when all checks hold. Each refusal goes through reject(), which also ends
// the session, so the caller has nothing left to do.
void HostSession::handleHello(const ControlChannel::Hello& hello) {
    KESTRUNE_ASSERT_ON(*queue_);
    // The two version ranges must overlap. For a host speaking 2 to 3, a client with 1 to 2
    // passes, while one with 4 to 5 fails because its minimum is above the host's maximum.
    if (hello.versionMax < KestruneProtocol::minimumVersion || hello.versionMin > KestruneProtocol::version) {
        reject(RejectionReason::version, "client speaks v" + std::to_string(hello.versionMin) + "\u2013v" +
                                             std::to_string(hello.versionMax) + ", host speaks v" +
                                             std::to_string(KestruneProtocol::minimumVersion) + "\u2013v" +
                                             std::to_string(KestruneProtocol::version));
        return;
    }
    if (!peer_.isPaired) {
        reject(RejectionReason::unpaired, "no pairing record for " + peer_.fingerprint);
        return;
    }
    negotiated_ = FeatureGate::negotiate(hostFeatures(), KestruneFeature::known(hello.features));
    auto unknown = KestruneFeature::unknown(hello.features);
    if (!unknown.empty()) {
        // These names are text from the client, so they are made printable before they go into a
        // log line.
        for (auto& name : unknown)
            name = printableName(name);
        hostLog("session: client offered features this build does not know: " + joined(unknown));
    }
    auto missing = FeatureGate::missingRequired(negotiated_);
    // A missing required feature is only logged. The session goes on, and codecFor() falls back to
    // the setting when no video codec was negotiated.
    if (!missing.empty()) hostLog("session: negotiated set is missing " + joined(KestruneFeature::strings(missing)));
    const DisplayGeometry& geometry = hello.display;
    hostLog("session: " + peer_.fingerprint + " connected as \"" + printableName(hello.clientName) + "\", wants " +
            std::to_string(geometry.pixelWidth) + "x" + std::to_string(geometry.pixelHeight) + "@" +
            std::to_string(geometry.scale) + "x");
    // Sizes the virtual display cannot take would otherwise reach it, the encoder and the capturer.
    if (!servesGeometry(geometry)) {
        reject(RejectionReason::internal, "unsupported display geometry");
        return;
    }
    // Refused before the welcome: the encoder could not open after it, and the client would be dropped.
    if (!VideoEncoder::takesSize(geometry.pixelWidth, geometry.pixelHeight)) {
        reject(RejectionReason::internal, "display size " + std::to_string(geometry.pixelWidth) + "x" +
                                              std::to_string(geometry.pixelHeight) +
                                              " cannot be streamed: width and height must be even");
        return;
    }
    const VideoCodec codec = codecFor(negotiated_, settings_.codec);
    environment_.main->post([self = shared_from_this(), geometry, clientName = hello.clientName, codec] {
        self->setUpDisplay(geometry, clientName, codec);
    });
}

// Refuses the client with a welcome that is marked as not accepted, then ends the session. The
// client receives only the reason code; the detail, which can contain a fingerprint, goes to the
// log alone. No goodbye follows, as the refusal already says why the connection ends.
void HostSession::reject(RejectionReason reason, const std::string& detail) {
    KESTRUNE_ASSERT_ON(*queue_);
    hostLog(std::string("session: rejected (") + rawValue(reason) + ") — " + detail);
    try {
        connection_->send(ControlChannel::welcome(ControlChannel::Welcome(false, KestruneProtocol::version, hostName_,
                                                                          hostFingerprint_, {}, std::nullopt, reason)));
    } catch (const std::exception&) {
        // The connection finishes without it.
    }
    connection_->finish();
    teardown();
}

// Accepts the client. setUpDisplayInTurn() posts this before any step that leads to the encoder,
// so on the serial queue the welcome goes out ahead of the video format and the first frame.
void HostSession::sendWelcome(const DisplayGeometry& geometry, const std::string& clientName) {
    KESTRUNE_ASSERT_ON(*queue_);
    if (ended_) return;
    Frame welcome;
    try {
        welcome = ControlChannel::welcome(ControlChannel::Welcome(
            true, KestruneProtocol::version, hostName_, hostFingerprint_, negotiated_, geometry, std::nullopt));
    } catch (const std::exception&) {
        hostLog("session: could not encode welcome");
        // Nothing more would ever come on this connection.
        connection_->close();
        teardown();
        return;
    }
    connection_->send(std::move(welcome));
    if (onStatus) onStatus("Streaming to " + printableName(clientName));
}

// Called by the injector, which the session drives from its own queue. The text of a decoding
// failure is made printable because it may quote bytes from the client.
void HostSession::handleInputProblem(const InputInjector::Problem& problem) {
    KESTRUNE_ASSERT_ON(*queue_);
    switch (problem.kind) {
    case InputInjector::Problem::Case::unsupported:
        hostLog("input: " + problem.text + " is not supported");
        break;
    case InputInjector::Problem::Case::decodeFailed:
        hostLog("input: could not decode a frame — " + printableName(problem.text));
        break;
    case InputInjector::Problem::Case::modifierDrift:
        hostLog("input: released stale modifiers " + joined(problem.released));
        break;
    case InputInjector::Problem::Case::accessibilityDenied:
        if (onStatus) onStatus("Accessibility permission needed for keyboard and mouse");
        break;
    }
}

// Display set-up (main thread)

void HostSession::setUpDisplay(const DisplayGeometry& geometry, const std::string& clientName, VideoCodec codec) {
    // First main-queue step after an accepted hello: it checks the capture permission and then
    // waits for the session's turn at the display configuration. No display exists yet, so a
    // refusal here has nothing to undo on the desktop.
    KESTRUNE_ASSERT_ON(*environment_.main);
    if (tornDownOnMain_) return;
    auto self = shared_from_this();
    std::weak_ptr<HostSession> weak = self;

    if (environment_.screenCaptureAccess && !environment_.screenCaptureAccess()) {
        hostLog("session: refusing — no Screen Recording permission");
        if (environment_.presentScreenRecordingExplainer)
            environment_.main->post(environment_.presentScreenRecordingExplainer);
        // reject() uses the connection and ended_, which belong to the session queue, so the
        // refusal is posted there instead of being made here.
        queue_->post([self] {
            self->reject(RejectionReason::internal,
                         "this computer has not granted Kestrune permission to capture the screen");
        });
        return;
    }

    if (!environment_.displayTurns) {
        setUpDisplayInTurn(geometry, clientName, codec);
        return;
    }
    if (environment_.displayTurns->held()) hostLog("session: waiting for the previous session to remove its display");
    // The callback may wait as long as the previous session lasts. It holds only a weak pointer,
    // so a session that ends meanwhile is not kept alive by the waiting list.
    environment_.displayTurns->request([weak, geometry, clientName, codec](DisplayTurns::Turn turn) {
        auto self = weak.lock();
        // Ended while it waited: the turn goes straight to the next session.
        if (!self || self->tornDownOnMain_) return;
        // Kept as a member until the main thread's teardown has removed the display; dropping it
        // earlier would let the next session in while this one still changes the configuration.
        self->displayTurn_ = std::move(turn);
        self->setUpDisplayInTurn(geometry, clientName, codec);
    });
}

// Creates the virtual display, mirrors onto it, and starts the welcome, the input and the
// streaming. captureID names the display to be captured: normally the virtual one, or a physical
// one when mirroring fails and the client has to be shown a scaled picture.
void HostSession::setUpDisplayInTurn(const DisplayGeometry& geometry, const std::string& clientName, VideoCodec codec) {
    KESTRUNE_ASSERT_ON(*environment_.main);
    auto self = shared_from_this();
    std::weak_ptr<HostSession> weak = self;
    std::unique_ptr<VirtualDisplay> display = VirtualDisplay::create(environment_.displays, geometry, "Kestrune iPad");
    if (!display) {
        hostLog("session: could not create virtual display");
        queue_->post([self] { self->reject(RejectionReason::internal, "no virtual display"); });
        return;
    }
    uint32_t captureID = display->displayID();
    hostLog("session: virtual display " + std::to_string(captureID) + " " +
            std::to_string(geometry.pixelWidth / geometry.scale) + "x" +
            std::to_string(geometry.pixelHeight / geometry.scale) + " pt");

    bool scaled = false;
    auto outcome = DisplayMirror::start(environment_.displays, environment_.main, captureID,
                                        DisplayInventory::online(*environment_.displays));
    switch (outcome.kind) {
    case DisplayMirror::Outcome::Case::mirrored:
        mirror_ = outcome.mirror;
        break;
    case DisplayMirror::Outcome::Case::nothingToMirror:
        hostLog("session: no physical display to mirror; display " + std::to_string(captureID) + " is the desktop");
        break;
    case DisplayMirror::Outcome::Case::failed: {
        hostLog("session: mirroring failed: " + outcome.reason);
        auto physical = DisplayInventory::preferredPhysical(*environment_.displays);
        // After a failed mirroring a physical display is captured directly, and the virtual one is
        // removed because nothing would be shown on it. Without a physical display the virtual one
        // is kept and captured, so the client still gets a desktop.
        if (physical && physical->id != captureID) {
            display.reset();
            captureID = physical->id;
            scaled = true;
            hostLog("session: scaled capture of display " + std::to_string(captureID) + " (" + physical->name + ") " +
                    DisplayMirror::modeText(*environment_.displays, captureID) + " into " +
                    std::to_string(geometry.pixelWidth) + "x" + std::to_string(geometry.pixelHeight) + " px");
            if (onDegraded) onDegraded("mirroring refused; showing this computer's display scaled");
        } else {
            if (onDegraded) onDegraded("mirroring failed: " + outcome.reason);
        }
        break;
    }
    }

    // The client is told the geometry the virtual display really has. When that display was given
    // up, the requested geometry stands in, as the captured picture is still scaled to the size
    // requested.
    const DisplayGeometry announced = display ? display->geometry() : geometry;
    display_ = std::move(display);
    queue_->post([self, announced, clientName] { self->sendWelcome(announced, clientName); });

    auto mapping = PointerMapping::forDisplay(captureID, *environment_.displays);
    // A display without a mapping costs the client its input but not its picture, so the set-up
    // goes on.
    if (!mapping) {
        hostLog("session: no pointer mapping for display " + std::to_string(captureID) + "; input is off");
    } else {
        Rect bounds = mapping->bounds;
        // In a scaled capture the client's picture and the display can differ in shape, so the
        // pointer area is widened to the picture's aspect. For a 1600x1200 picture on bounds (0,
        // 0, 1920, 1080) it becomes (0, -180, 1920, 1440).
        if (scaled) bounds = DisplayMirror::coverRect(geometry.pixelWidth, geometry.pixelHeight, bounds);
        InputPermissions permissions;
        if (environment_.inputPermissions) permissions = InputPermissions::current(*environment_.inputPermissions);
        auto injector =
            std::make_unique<InputInjector>(PointerMapping(bounds, mapping->scale),
                                            std::make_shared<DesktopEventSink>(environment_.poster), permissions);
        // The session owns the injector, so the callback holds it weakly to avoid a cycle.
        injector->onProblem = [weak](const InputInjector::Problem& problem) {
            if (auto session = weak.lock()) session->handleInputProblem(problem);
        };
        // Once torn down the session takes no injector: input after the end goes nowhere. The line is written
        // only once the injector is in: a client that acts on it finds its input taken.
        auto taken = std::make_shared<std::unique_ptr<InputInjector>>(std::move(injector));
        // The unique_ptr travels inside a shared_ptr because capturing it directly would make the
        // lambda move-only. If the session has ended, the injector is left in the holder and
        // destroyed with it.
        queue_->post([self, taken,
                      line = "session: pointer maps onto " + DisplayMirror::rectText(bounds) + " @" +
                             decimal(mapping->scale) + "x"] {
            if (!self->ended_) self->injector_ = std::move(*taken);
            hostLog(line);
        });
    }

    environment_.main->post([self, captureID, geometry, announced, scaled, codec] {
        self->startStreaming(captureID, geometry.pixelWidth, geometry.pixelHeight, announced, scaled, codec);
    });
}

void HostSession::startStreaming(uint32_t captureID, int64_t pixelWidth, int64_t pixelHeight, DisplayGeometry announced,
                                 bool scaled, VideoCodec codec) {
    KESTRUNE_ASSERT_ON(*environment_.main);
    if (tornDownOnMain_) return;
    std::weak_ptr<HostSession> weak = weak_from_this();
    // The lookup is asynchronous and limited by displayTimeout, since a new display may take a
    // while to become known to the capture side. A failure comes back as the variant's second
    // alternative and ends the session through streamingFailed().
    ScreenCapturer::display(environment_.capture, captureID, displayTimeout, *environment_.main)
        .onResult([weak, captureID, pixelWidth, pixelHeight, announced, scaled,
                   codec](const std::variant<CaptureDisplay, std::exception_ptr>& result) {
            auto self = weak.lock();
            if (!self) return;
            if (result.index() == 1) {
                self->streamingFailed(describe(std::get<1>(result)));
                return;
            }
            self->continueStreaming(std::get<0>(result), captureID, pixelWidth, pixelHeight, announced, scaled, codec);
        });
}

// Builds the encoder on the main thread, lets the session queue install it, then returns to the
// main thread to start the capture. This detour ensures that the encoder is in place and the video
// format has been handed over before the first captured picture arrives.
void HostSession::continueStreaming(const CaptureDisplay& target, uint32_t captureID, int64_t pixelWidth,
                                    int64_t pixelHeight, const DisplayGeometry& announced, bool scaled,
                                    VideoCodec codec) {
    KESTRUNE_ASSERT_ON(*environment_.main);
    // Ended while the display was looked up: nothing to start.
    if (tornDownOnMain_) return;
    std::weak_ptr<HostSession> weak = weak_from_this();
    if (settings_.showTestPattern && environment_.windows)
        testPattern_ = environment_.windows->openTestPattern(captureID);

    std::unique_ptr<VideoEncoder> encoder;
    try {
        // Output may be delivered on a thread of the encoder's. Posting each one to the session
        // queue brings it to sendFrame() in the order in which it was delivered.
        auto onOutput = [weak](VideoEncoder::Output output) {
            if (auto self = weak.lock())
                self->queue_->post(
                    [self, output = std::move(output)]() mutable { self->sendFrame(std::move(output)); });
        };
        encoder = environment_.encoderBackend
                      ? std::make_unique<VideoEncoder>(environment_.encoderBackend, pixelWidth, pixelHeight, codec,
                                                       settings_.bitsPerSecond, settings_.framesPerSecond, onOutput)
                      : std::make_unique<VideoEncoder>(pixelWidth, pixelHeight, codec, settings_.bitsPerSecond,
                                                       settings_.framesPerSecond, onOutput);
    } catch (const std::exception& error) {
        // The test pattern may already be open at this point; the teardown that follows the
        // failure closes it.
        streamingFailed(printableName(error.what()));
        return;
    }
    // The session queue decides whether the session still takes the encoder, and capture starts only once it has.
    // A session that ended meanwhile has its window closed by the main thread's part of the teardown, which runs
    // after this.
    auto taken = std::make_shared<std::unique_ptr<VideoEncoder>>(std::move(encoder));
    queue_->post([self = shared_from_this(), taken, target, captureID, pixelWidth, pixelHeight, announced, scaled] {
        if (self->ended_) return;
        self->installEncoder(std::move(*taken), announced);
        self->environment_.main->post([self, target, captureID, pixelWidth, pixelHeight, scaled] {
            self->startCapture(target, captureID, pixelWidth, pixelHeight, scaled);
        });
    });
}

void HostSession::startCapture(const CaptureDisplay& target, uint32_t captureID, int64_t pixelWidth,
                               int64_t pixelHeight, bool scaled) {
    KESTRUNE_ASSERT_ON(*environment_.main);
    std::weak_ptr<HostSession> weak = weak_from_this();
    auto capturer = ScreenCapturer::create(
        environment_.capture, [weak](std::shared_ptr<CaptureFrame> frame, uint64_t captureNanoseconds) {
            auto self = weak.lock();
            if (!self) return;
            // Presentation times are signed while the capture clock is unsigned. A value above the
            // signed range is held at its maximum, as a plain cast would make it negative.
            const int64_t pts = captureNanoseconds > uint64_t(std::numeric_limits<int64_t>::max())
                                    ? std::numeric_limits<int64_t>::max()
                                    : int64_t(captureNanoseconds);
            self->queue_->post([self, frame = std::move(frame), pts, captureNanoseconds]() mutable {
                self->handleCapturedFrame(std::move(frame), pts, captureNanoseconds);
            });
        });
    try {
        capturer->start(target, pixelWidth, pixelHeight, settings_.framesPerSecond);
    } catch (const std::exception& error) {
        // capturer_ has not been set yet, so teardown finds no capturer to stop; the local one is
        // released on return.
        streamingFailed(printableName(error.what()));
        return;
    }
    // A teardown on the session queue comes after the encoder went in, so its main thread's part runs after this
    // and stops the capturer.
    capturer_ = std::move(capturer);
    // Streaming is confirmed from the session queue, where ended_ can be read, so a session that
    // has ended does not report true after teardown() has reported false.
    queue_->post([self = shared_from_this(), captureID, scaled] { self->confirmStreaming(captureID, scaled); });
}

void HostSession::confirmStreaming(uint32_t captureID, bool scaled) {
    KESTRUNE_ASSERT_ON(*queue_);
    if (ended_) return;
    if (onStreaming) onStreaming(true);
    hostLog("session: capturing display " + std::to_string(captureID) + (scaled ? " (scaled)" : ""));
}

void HostSession::streamingFailed(const std::string& description) {
    KESTRUNE_ASSERT_ON(*environment_.main);
    hostLog("session: failed to start streaming: " + description);
    // The end is decided on the session queue. Testing ended_ before the notice keeps a failure
    // caused by the teardown itself from being shown to the user as a capture problem.
    queue_->post([self = shared_from_this(), description] {
        if (self->ended_) return;
        if (self->onDegraded) self->onDegraded("capture failed: " + description);
        self->finish(GoodbyeReason::displayLost);
    });
}

// Streaming (session queue)

void HostSession::installEncoder(std::unique_ptr<VideoEncoder> encoder, const DisplayGeometry& geometry) {
    // Takes over the encoder and announces its format. The number of pictures allowed inside it
    // follows the pipeline depth: a depth of 0 or 1 allows one, a larger depth allows that many,
    // up to maxFramesInEncoder.
    KESTRUNE_ASSERT_ON(*queue_);
    encoder_ = std::move(encoder);
    // An encoder that returns frame N only once N + 1 is in would otherwise wait for a frame the session skips.
    framesInEncoderAllowed_ = std::clamp<size_t>(size_t(std::max(1, encoder_->pipelineDepth())), 1, maxFramesInEncoder);
    // Sent from here because no picture can reach encodeFrame() before encoder_ is set, which puts
    // the format ahead of every frame on the connection.
    sendVideoFormat(encoder_->codec(), geometry.pixelWidth, geometry.pixelHeight, geometry.scale);
}

void HostSession::sendVideoFormat(VideoCodec codec, int64_t pixelWidth, int64_t pixelHeight, int64_t scale) {
    KESTRUNE_ASSERT_ON(*queue_);
    VideoChannel::Format format(codec, pixelWidth, pixelHeight, scale, KestruneProtocol::nalLengthSize, false,
                                VideoChannel::ColorTag::primaries709, VideoChannel::ColorTag::transferSRGB,
                                VideoChannel::ColorTag::matrix709);
    Frame frame;
    try {
        frame = VideoChannel::format(format);
    } catch (const std::exception&) {
        hostLog("session: could not encode videoFormat");
        return;
    }
    connection_->send(std::move(frame));
    hostLog(std::string("session: videoFormat ") + codec.wireName() + " " + std::to_string(pixelWidth) + "x" +
            std::to_string(pixelHeight) + "@" + std::to_string(scale) + "x");
}

// Asks the controller what to do with the picture just captured. Absent means skip it; otherwise
// the value says whether it must be a keyframe. encoder_ must be set, as a bitrate change is
// applied to it straight away.
std::optional<bool> HostSession::decide() {
    KESTRUNE_ASSERT_ON(*queue_);
    const auto decision = sendQueue_.evaluate(connection_->queuedByteCount(), MonotonicClock::now());
    if (decision.bitsPerSecond) {
        hostLog("session: send queue " + std::to_string(connection_->queuedByteCount()) + " B, bitrate -> " +
                std::to_string(*decision.bitsPerSecond / 1'000'000) + " Mbps");
        encoder_->setBitrate(*decision.bitsPerSecond);
    }
    switch (decision.action) {
    case SendQueueController::Action::resetQueue: {
        // Throwing away encoded frames breaks the chain of references, so the next frame sent is
        // flagged as following a drop. A keyframe is forced even when the queue held nothing to
        // discard.
        const int64_t dropped = connection_->discardQueuedVideo();
        if (dropped >= 1) {
            followsDrop_ = true;
            skippedFrames_ = saturatingAdd(skippedFrames_, dropped);
            hostLog("session: queue reset, dropped " + std::to_string(dropped) + " encoded frames, forcing an IDR");
        }
        needsKeyframe_ = true;
        break;
    }
    case SendQueueController::Action::skipPreEncode:
        // needsKeyframe_ is left alone, so a pending demand for a keyframe passes to the next
        // picture that is encoded.
        skippedFrames_ = saturatingAdd(skippedFrames_, 1);
        return std::nullopt;
    case SendQueueController::Action::send:
        break;
    }
    return needsKeyframe_;
}

void HostSession::handleCapturedFrame(std::shared_ptr<CaptureFrame> frame, int64_t presentationTime,
                                      uint64_t captureTime) {
    KESTRUNE_ASSERT_ON(*queue_);
    if (!encoder_ || ended_ || !frame) return;
    // Comes before decide(), so that a loss found now makes this very picture a keyframe, and
    // before the limit below, so that lost pictures no longer take up room.
    expireLostFrames(MonotonicClock::now());
    auto forceKeyframe = decide();
    if (!forceKeyframe) return;
    // An encoder slower than the capture would otherwise queue pictures without bound, and every later frame
    // would wait behind them.
    if (inEncoder_.size() >= framesInEncoderAllowed_) {
        // The picture is dropped before encoding, so the client's references stay intact and no
        // keyframe is needed.
        skippedFrames_ = saturatingAdd(skippedFrames_, 1);
        return;
    }
    SharedPixelBuffer buffer = pixelBufferFrom(std::move(frame));
    if (!buffer) {
        skippedFrames_ = saturatingAdd(skippedFrames_, 1);
        return;
    }
    // Kept for refreshStillScreen() and drainEncoder(), which encode it again when the screen does
    // not change. It shares the buffer with the encoder, so the captured frame behind it stays in
    // use until the next picture replaces it.
    lastPicture_ = buffer;
    lastPresentationTime_ = presentationTime;
    lastCaptureTime_ = captureTime;
    encodeFrame(std::move(buffer), presentationTime, captureTime, *forceKeyframe);
}

void HostSession::encodeFrame(SharedPixelBuffer buffer, int64_t presentationTime, uint64_t captureTime,
                              bool forceKeyframe, bool filler) {
    KESTRUNE_ASSERT_ON(*queue_);
    // Recorded with its capture time, by which noteLostFrames() later matches the output, and with
    // the time of submission, by which expireLostFrames() gives up on it.
    inEncoder_.push_back({captureTime, MonotonicClock::now(), filler});
    ++submissions_;
    encoder_->encode(std::move(buffer), presentationTime, captureTime, forceKeyframe);
    // The demand counts as met on submission. If this picture is lost in the encoder, markLost()
    // raises it again.
    needsKeyframe_ = false;
    // An encoder that may hold just one picture does not wait for later ones, so it needs no
    // draining.
    if (framesInEncoderAllowed_ > 1) scheduleDrain();
}

// An encoder that returns a frame only once later ones are in would keep the last pictures before a still screen
// (and a keyframe made for one) from the client until the screen changes again. Each submission looks two frame
// times later whether it was the last.
void HostSession::scheduleDrain() {
    KESTRUNE_ASSERT_ON(*queue_);
    const int64_t fps = settings_.framesPerSecond > 0 ? settings_.framesPerSecond : 60;
    std::weak_ptr<HostSession> weak = weak_from_this();
    // Copied now and compared when the timer fires: an equal count means that nothing was
    // submitted in between. At 30 frames a second the wait is about 67 ms.
    const uint64_t submissionsThen = submissions_;
    environment_.main->postAfter(std::chrono::nanoseconds(2'000'000'000 / fps), [weak, submissionsThen] {
        if (auto self = weak.lock())
            self->queue_->post([self, submissionsThen] { self->drainEncoder(submissionsThen); });
    });
}

void HostSession::drainEncoder(uint64_t submissionsThen) {
    KESTRUNE_ASSERT_ON(*queue_);
    if (ended_ || !encoder_ || !lastPicture_ || submissions_ != submissionsThen) return;
    // Only real pictures are worth pushing out; counting fillers would make each filler call for
    // another without end. With a depth of 2, picture A waits, a filler pushes it out, and the
    // next check finds just the filler and stops.
    const bool waiting =
        std::any_of(inEncoder_.begin(), inEncoder_.end(), [](const InEncoder& f) { return !f.filler; });
    if (!waiting) return;
    // The screen is unchanged, so the same picture, stamped now, stands in for the next capture.
    encodeFrame(lastPicture_, lastPresentationTime_, MonotonicClock::now(), needsKeyframe_, true);
}

// Uses the order of the output to find losses: when a picture comes back, those submitted before
// it and still listed are taken as lost. With capture times 10, 20 and 30 waiting, output 30
// removes all three and marks two lost. Output without an entry, such as one that has already
// expired, changes nothing.
void HostSession::noteLostFrames(uint64_t captureTime) {
    KESTRUNE_ASSERT_ON(*queue_);
    auto found = std::find_if(inEncoder_.begin(), inEncoder_.end(),
                              [&](const InEncoder& frame) { return frame.captureTime == captureTime; });
    if (found == inEncoder_.end()) return;
    // Counted before the erase, which invalidates the iterator.
    const int64_t lost = int64_t(found - inEncoder_.begin());
    inEncoder_.erase(inEncoder_.begin(), found + 1);
    if (lost > 0) markLost(lost);
}

void HostSession::expireLostFrames(uint64_t now) {
    KESTRUNE_ASSERT_ON(*queue_);
    int64_t lost = 0;
    // Entries are in order of submission, so the loop can stop at the first recent one. With ages
    // of 300, 260 and 100 ms the first two go. `now` has to be read after the last submission,
    // since the unsigned difference would otherwise wrap to a huge age.
    while (!inEncoder_.empty() && now - inEncoder_.front().submitted > lostInEncoderAfter) {
        // A filler is held until the screen changes; that is not a loss.
        if (!inEncoder_.front().filler) ++lost;
        inEncoder_.pop_front();
    }
    if (lost > 0) markLost(lost);
}

void HostSession::markLost(int64_t frames) {
    KESTRUNE_ASSERT_ON(*queue_);
    // The client would decode later frames against pictures it never got.
    followsDrop_ = true;
    needsKeyframe_ = true;
    // Pictures lost inside the encoder count as skipped, like those dropped before encoding, and
    // appear in the same latency line.
    skippedFrames_ = saturatingAdd(skippedFrames_, frames);
}

// Numbers an encoded picture and sends it. Output that was still queued when the session ended
// stops at the first test, as the connection is already finishing.
void HostSession::sendFrame(VideoEncoder::Output output) {
    KESTRUNE_ASSERT_ON(*queue_);
    if (ended_) return;
    // Must run before followsDrop_ is read below, so that a gap revealed by this output is flagged
    // on this frame and not on the one after it.
    noteLostFrames(output.captureTime);
    sequence_ += 1;
    VideoFrame frame;
    frame.sequence = sequence_;
    frame.codec = output.codec;
    frame.isKeyframe = output.isKeyframe;
    frame.captureTime = output.captureTime;
    frame.encodedTime = output.encodedTime;
    frame.sentTime = MonotonicClock::now();
    frame.parameterSets = std::move(output.parameterSets);
    frame.sampleData = std::move(output.sampleData);
    frame.followsDrop = followsDrop_;
    // One flagged frame is enough to tell the client about a gap. Failure below sets the flag
    // again.
    followsDrop_ = false;
    Frame message;
    try {
        message = VideoChannel::frame(frame);
    } catch (const std::exception&) {
        hostLog("session: could not encode frame " + std::to_string(sequence_));
        // This frame never reaches the client although its number is used up. The next one is
        // therefore flagged and a keyframe is requested, since later frames could refer to the
        // missing picture.
        followsDrop_ = true;
        needsKeyframe_ = true;
        return;
    }
    connection_->send(std::move(message));
}

} // namespace kestrune
