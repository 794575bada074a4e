/*
 * Takes what the host sends through to checkable results: the connection's receive task hands each
 * frame to TabletSession, which files control messages, builds a VideoDecoder when a video format
 * arrives and passes later video frames to it. The outcome gathers in one Received record under
 * one mutex, and a condition variable wakes test threads that wait on it. Those threads send
 * through the same session and read only copies or conditions checked under the lock.
 * TabletIdentity stands apart from the session, so one identity can serve several sessions in
 * turn.
 */
#pragma once

// The tablet's side of the end-to-end test, built from the kit's client half only: Bonjour discovery, the
// LAN dialer, the client handshake, the secured connection and the channel codecs; pictures are decoded with
// libavcodec as a client would decode them.

#include "KestruneKit/Discovery/BonjourResolver.hpp"
#include "KestruneKit/Lan/LANDialer.hpp"
#include "KestruneKit/Secure/DeviceIdentity.hpp"
#include "KestruneKit/Secure/InMemoryPairingStore.hpp"
#include "KestruneKit/Secure/SecureSessionClient.hpp"
#include "KestruneKit/Transport/SessionConnection.hpp"
#include "KestruneKit/Wire/ControlChannel.hpp"
#include "KestruneKit/Wire/InputCodec.hpp"
#include "KestruneKit/Wire/KestruneProtocol.hpp"
#include "KestruneKit/Wire/VideoChannel.hpp"

// Xlib last: its macros would clash with the kit's headers.
#include "EndToEnd/Desk.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <condition_variable>
#include <deque>
#include <mutex>

namespace kestrune::e2e {

// Decodes the host's stream: length-prefixed NAL units become Annex B, parameter sets go before keyframes.
class VideoDecoder {
public:
    explicit VideoDecoder(VideoCodec codec) {
        const AVCodec* decoder = avcodec_find_decoder(codec == VideoCodec::hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
        if (!decoder) return;
        context_ = avcodec_alloc_context3(decoder);
        // Frame threading would hold back about one picture per extra thread; a single thread with
        // the low-delay flag lets a picture come out as soon as its packet is in.
        context_->thread_count = 1;
        context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
        // A failed open frees the context and nulls the pointer, so usable() reports it the same
        // way as a codec that libavcodec lacks.
        if (avcodec_open2(context_, decoder, nullptr) != 0) avcodec_free_context(&context_);
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
    }
    // Works after a constructor that stopped early too: the libav free functions accept the null
    // pointers it leaves.
    ~VideoDecoder() {
        if (scaler_) sws_freeContext(scaler_);
        av_packet_free(&packet_);
        av_frame_free(&frame_);
        avcodec_free_context(&context_);
    }
    // The class owns raw libav pointers, so a copy would free them twice.
    VideoDecoder(const VideoDecoder&) = delete;
    VideoDecoder& operator=(const VideoDecoder&) = delete;

    bool usable() const { return context_ != nullptr; }
    int errors() const { return errors_; }

    // Decodes one frame; the picture when the decoder gave one out.
    std::optional<Picture> decode(const VideoFrame& frame) {
        // Without a decoder every frame yields no picture and errors() stays at 0, so check
        // usable() to tell this from a decoder that is merely waiting.
        if (!context_) return std::nullopt;
        Bytes annexB;
        static const uint8_t startCode[4] = {0, 0, 0, 1};
        for (auto& set : frame.parameterSets) {
            annexB.insert(annexB.end(), startCode, startCode + 4);
            annexB.insert(annexB.end(), set.begin(), set.end());
        }
        size_t at = 0;
        while (at + 4 <= frame.sampleData.size()) {
            // The length is a big-endian 32-bit number: 00 00 01 02 means 258 bytes follow. Each
            // byte is widened before the shift so that a high first byte can't overflow an int.
            size_t length = (size_t(frame.sampleData[at]) << 24) | (size_t(frame.sampleData[at + 1]) << 16) |
                            (size_t(frame.sampleData[at + 2]) << 8) | size_t(frame.sampleData[at + 3]);
            at += 4;
            // The loop condition keeps `at` within the data, so this subtraction can't wrap;
            // adding `length` to `at` instead would need its own overflow check. With 9 bytes in
            // all and a length of 5, `at` is 4, 5 bytes remain and the unit just fits.
            if (length > frame.sampleData.size() - at) {
                ++errors_;
                return std::nullopt;
            }
            annexB.insert(annexB.end(), startCode, startCode + 4);
            annexB.insert(annexB.end(), frame.sampleData.begin() + long(at),
                          frame.sampleData.begin() + long(at + length));
            at += length;
        }
        packet_->data = annexB.data();
        packet_->size = int(annexB.size());
        if (avcodec_send_packet(context_, packet_) != 0) {
            ++errors_;
            return std::nullopt;
        }
        std::optional<Picture> picture;
        // One packet may release no picture or several: the loop drains the decoder until it asks
        // for more input, and the last picture wins.
        while (avcodec_receive_frame(context_, frame_) == 0)
            picture = toRGB(frame_);
        return picture;
    }

private:
    Picture toRGB(const AVFrame* frame) {
        // Reuses the scaler while size and pixel format stay the same and replaces it when they
        // change, so a stream that changes resolution needs no special case.
        scaler_ = sws_getCachedContext(scaler_, frame->width, frame->height, AVPixelFormat(frame->format), frame->width,
                                       frame->height, AV_PIX_FMT_RGB24, SWS_POINT, nullptr, nullptr, nullptr);
        // The host tags its stream BT.709, video range.
        const int* coefficients = sws_getCoefficients(SWS_CS_ITU709);
        // Set on every call because a replaced scaler starts with default colours. The 0 marks the
        // source as video range and the 1 the output as full range; brightness 0 and 1 << 16 (1.0
        // in 16.16 fixed point) for contrast and saturation leave the picture otherwise unchanged.
        sws_setColorspaceDetails(scaler_, coefficients, 0, coefficients, 1, 0, 1 << 16, 1 << 16);
        Picture picture{frame->width, frame->height,
                        std::vector<uint8_t>(size_t(frame->width) * size_t(frame->height) * 3)};
        uint8_t* planes[1] = {picture.rgb.data()};
        // Rows are packed without padding: a picture 1920 pixels wide has 5760 bytes per row,
        // matching the buffer's size.
        int strides[1] = {frame->width * 3};
        sws_scale(scaler_, frame->data, frame->linesize, 0, frame->height, planes, strides);
        return picture;
    }

    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    SwsContext* scaler_ = nullptr;
    int errors_ = 0;
};

// One tablet: its long-term key and the hosts it paired with, across runs of its client.
struct TabletIdentity {
    DeviceIdentity identity{X25519PrivateKey::generate()};
    // Shared, so copies of a TabletIdentity see the same pairings.
    std::shared_ptr<InMemoryPairingStore> hosts = std::make_shared<InMemoryPairingStore>();
    std::optional<Bytes> pinnedHostKey;
    std::string name = "Kestrune end-to-end tablet";
};

// One run of the client: a secured session and everything the host sent on it, decoded as it arrives.
class TabletSession {
public:
    struct Received {
        std::vector<ControlChannel::ClientBound> control;
        std::optional<VideoChannel::Format> format;
        int formatsSeen = 0;
        // Also set when a format did arrive but named a codec that VideoCodec doesn't know, as no
        // decoder exists then either.
        bool videoBeforeFormat = false;
        uint64_t framesReceived = 0;
        uint64_t framesDecoded = 0;
        uint64_t firstSequence = 0;
        bool firstWasKeyframe = false;
        std::optional<Picture> latest;
        bool closed = false;
        // Filled by a close with an error or by a frame that failed to decode; in the second case
        // `closed` can still be false.
        std::string closeError;
    };

    TabletSession(std::shared_ptr<TransportStream> stream, SecureSession secure)
        : secure_(std::move(secure)),
          connection_(std::make_shared<SessionConnection>(std::move(stream), secure_.cipher,
                                                          Channel::Direction::hostToClient, secure_.leftover)) {
        connection_->onFrame = [this](Frame frame) { receive(std::move(frame)); };
        connection_->onClose = [this](std::exception_ptr error) {
            std::lock_guard<std::mutex> guard(lock_);
            received_.closed = true;
            if (error) {
                try {
                    std::rethrow_exception(error);
                } catch (const std::exception& e) {
                    received_.closeError = e.what();
                } catch (...) {
                    received_.closeError = "unknown error";
                }
            }
            changed_.notify_all();
        };
        // Last, so that both handlers are in place before the first frame or close can arrive.
        connection_->start();
    }
    ~TabletSession() {
        connection_->close();
        // The connection's tasks hold it while they run and call back into this object: wait until they let go.
        eventually([&] { return connection_.use_count() == 1; }, 5s);
    }
    TabletSession(const TabletSession&) = delete;
    TabletSession& operator=(const TabletSession&) = delete;

    const SecureSession& secure() const { return secure_; }

    void send(Frame frame) { connection_->send(std::move(frame)); }
    void hello(const TabletIdentity& tablet, DisplayGeometry display) {
        FeatureSet features{KestruneFeature::videoHEVC,   KestruneFeature::videoH264,
                            KestruneFeature::clockSync,   KestruneFeature::inputAbsolute,
                            KestruneFeature::inputScroll, KestruneFeature::inputKeyboard};
        send(ControlChannel::hello(
            ControlChannel::Hello(1, 1, tablet.identity.fingerprint(), tablet.name, features, display)));
    }
    void input(InputMessage message) {
        // Numbers start at 1 and rise by one per event. The counter is outside lock_, so calls to
        // input() must not overlap.
        send(InputCodec::encode(
            InputEvent{++inputSeq_, uint64_t(Clock::now().time_since_epoch().count()), std::move(message)}));
    }
    void goodbye(GoodbyeReason reason) {
        send(ControlChannel::goodbye(ControlChannel::Goodbye(reason)));
        connection_->finish();
    }

    // Waits until `condition` holds over what was received.
    bool waitUntil(const std::function<bool(const Received&)>& condition, std::chrono::milliseconds timeout) {
        // The condition runs with lock_ held: it must look only at its argument, since calling
        // snapshot() or welcome() from it would deadlock. If it already holds, the call returns at
        // once; after a timeout the result is its final value.
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, timeout, [&] { return condition(received_); });
    }
    Received snapshot() {
        // Copies the whole record, the latest picture's pixels included, so the caller can examine
        // it while frames keep arriving.
        std::lock_guard<std::mutex> guard(lock_);
        return received_;
    }
    // The first welcome received, if any.
    std::optional<ControlChannel::Welcome> welcome() {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto& m : received_.control)
            if (auto* w = std::get_if<ControlChannel::Welcome>(&m)) return *w;
        return std::nullopt;
    }
    std::optional<ControlChannel::Goodbye> goodbyeReceived() {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto& m : received_.control)
            if (auto* g = std::get_if<ControlChannel::Goodbye>(&m)) return *g;
        return std::nullopt;
    }

private:
    // On the connection's receive task: decoding here keeps pace with the stream, as a client's decoder must.
    void receive(Frame frame) {
        std::unique_lock<std::mutex> guard(lock_);
        try {
            if (frame.channel == Channel::control) {
                if (auto message = ControlChannel::decodeClientBound(frame)) received_.control.push_back(*message);
            } else if (frame.channel == Channel::video) {
                auto message = VideoChannel::decodeClientBound(frame);
                if (message && message->format()) {
                    received_.format = *message->format();
                    ++received_.formatsSeen;
                    auto codec = VideoCodec::fromWireName(message->format()->codec);
                    // A repeated format also starts a fresh decoder, which has no reference
                    // pictures from the old one.
                    if (codec) decoder_ = std::make_unique<VideoDecoder>(*codec);
                } else if (message && message->frame()) {
                    const VideoFrame& video = *message->frame();
                    if (++received_.framesReceived == 1) {
                        received_.firstSequence = video.sequence;
                        received_.firstWasKeyframe = video.isKeyframe;
                    }
                    if (!decoder_) {
                        received_.videoBeforeFormat = true;
                    } else {
                        // Decoding is slow, so waiting threads get the lock meanwhile and may see
                        // framesReceived ahead of framesDecoded. `video` points into the local
                        // message, not the shared record, so it stays valid.
                        guard.unlock();
                        auto picture = decoder_->decode(video); // only this task touches the decoder
                        guard.lock();
                        if (picture) {
                            ++received_.framesDecoded;
                            received_.latest = std::move(*picture);
                        }
                    }
                }
            }
        } catch (const std::exception& e) {
            received_.closeError = std::string("undecodable frame: ") + e.what();
        }
        // Reached after failures too, so waiters recheck their condition for every frame.
        changed_.notify_all();
    }

    // Must stay declared before connection_, whose construction reads the cipher and leftover from
    // this member after the parameter was moved from.
    SecureSession secure_;
    std::shared_ptr<SessionConnection> connection_;
    std::unique_ptr<VideoDecoder> decoder_;
    std::mutex lock_;
    std::condition_variable changed_;
    Received received_;
    uint32_t inputSeq_ = 0;
};

} // namespace kestrune::e2e
