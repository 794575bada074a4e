#include "KestrunePlatform/Capture/X11CaptureSystem.hpp"

#include "KestruneKit/Support/SerialQueue.hpp"

#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace kestrune {

namespace {

uint64_t monotonicNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
}

template <typename T>
struct Reply {
    T* value = nullptr;
    explicit Reply(T* v) : value(v) {}
    ~Reply() { std::free(value); }
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    T* operator->() const { return value; }
    explicit operator bool() const { return value != nullptr; }
};

xcb_screen_t* defaultScreen(xcb_connection_t* c, int screenNumber) {
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; it.rem && i < screenNumber; ++i) xcb_screen_next(&it);
    return it.rem ? it.data : nullptr;
}

// Opens a connection that has every extension a capture needs; nullptr and `problem` set otherwise.
xcb_connection_t* openConnection(const std::string& name, int* screenNumber, std::string* problem) {
    xcb_connection_t* c = xcb_connect(name.empty() ? nullptr : name.c_str(), screenNumber);
    if (!c || xcb_connection_has_error(c)) {
        if (c) xcb_disconnect(c);
        *problem = "cannot open the X display" + (name.empty() ? std::string() : " " + name);
        return nullptr;
    }
    auto need = [&](xcb_extension_t* ext, const char* label) {
        const xcb_query_extension_reply_t* data = xcb_get_extension_data(c, ext);
        if (!data || !data->present) *problem = std::string("the X server has no ") + label + " extension";
        return data && data->present;
    };
    bool ok = need(&xcb_randr_id, "RandR") && need(&xcb_shm_id, "MIT-SHM") && need(&xcb_damage_id, "DAMAGE") &&
              need(&xcb_xfixes_id, "XFIXES");
    if (ok) {
        Reply<xcb_randr_query_version_reply_t> randr(
            xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
        if (!randr || (randr->major_version == 1 && randr->minor_version < 5)) {
            *problem = "the X server's RandR is older than 1.5";
            ok = false;
        }
    }
    if (ok) {
        Reply<xcb_shm_query_version_reply_t> shm(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
        Reply<xcb_damage_query_version_reply_t> damage(
            xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
        Reply<xcb_xfixes_query_version_reply_t> xfixes(
            xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
        if (!shm || !damage || !xfixes) {
            *problem = "the X server refused an extension's version";
            ok = false;
        }
    }
    if (!ok) {
        xcb_disconnect(c);
        return nullptr;
    }
    return c;
}

std::vector<CaptureDisplay> monitors(xcb_connection_t* c, xcb_window_t root, bool* failed) {
    std::vector<CaptureDisplay> result;
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_randr_get_monitors_reply_t> reply(
        xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, root, 1), &error));
    if (error || !reply) {
        std::free(error);
        if (failed) *failed = true;
        return result;
    }
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.value); it.rem; xcb_randr_monitor_info_next(&it)) {
        result.push_back(CaptureDisplay{uint32_t(it.data->name),
                                        CaptureRect{it.data->x, it.data->y, it.data->width, it.data->height}});
    }
    return result;
}

bool intersects(const CaptureRect& a, const CaptureRect& b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

void noFree(void*, uint8_t*) {}

// One running stream. Its ticks run on the capture queue and hold it by shared_ptr.
class StreamState : public std::enable_shared_from_this<StreamState> {
public:
    StreamState(CaptureDisplay display, CaptureSystem::Configuration configuration, std::shared_ptr<SerialQueue> queue,
                CaptureSystem::Output output)
        : display_(display), configuration_(configuration), queue_(std::move(queue)), output_(std::move(output)),
          pool_(configuration.width, configuration.height, std::max(1, configuration.queueDepth)) {}

    ~StreamState() {
        releaseArea();
        if (connection_) xcb_disconnect(connection_);
    }

    void open(const std::string& name) {
        std::string problem;
        int screenNumber = 0;
        connection_ = openConnection(name, &screenNumber, &problem);
        if (!connection_) throw CaptureSystemError(problem);
        xcb_screen_t* screen = defaultScreen(connection_, screenNumber);
        if (!screen) throw CaptureSystemError("the X display has no screen");
        root_ = screen->root;
        if (screen->root_depth != 24 && screen->root_depth != 32)
            throw CaptureSystemError("the X screen's depth " + std::to_string(screen->root_depth) + " is not 24-bit colour");
        damageEvent_ = xcb_get_extension_data(connection_, &xcb_damage_id)->first_event + XCB_DAMAGE_NOTIFY;
        randrEvent_ = xcb_get_extension_data(connection_, &xcb_randr_id)->first_event;
        damage_ = xcb_generate_id(connection_);
        if (auto* e = xcb_request_check(connection_, xcb_damage_create_checked(connection_, damage_, root_,
                                                                               XCB_DAMAGE_REPORT_LEVEL_BOUNDING_BOX))) {
            std::free(e);
            throw CaptureSystemError("the X server refused damage tracking");
        }
        xcb_randr_select_input(connection_, root_,
                               XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                   XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
        setUpArea(display_.area);
    }

    void start() {
        nextTick_ = monotonicNow();
        std::lock_guard<std::mutex> guard(lock_);
        timer_ = queue_->asyncAfter(std::chrono::nanoseconds(0), [self = shared_from_this()] { self->tick(); });
    }

    // Safe from any thread; waits out a running tick unless called from the queue itself.
    void stop() {
        stopped_ = true;
        {
            std::lock_guard<std::mutex> guard(lock_);
            queue_->cancel(timer_);
        }
        if (!queue_->isCurrent()) queue_->sync([] {});
    }

private:
    void setUpArea(const CaptureRect& area) {
        releaseArea();
        if (area.width <= 0 || area.height <= 0) throw CaptureSystemError("the display has an empty area");
        area_ = area;
        size_t bytes = size_t(area.width) * size_t(area.height) * 4;
        shmId_ = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (shmId_ < 0) throw CaptureSystemError("no shared memory for the capture");
        void* address = shmat(shmId_, nullptr, 0);
        if (address == reinterpret_cast<void*>(-1)) {
            shmctl(shmId_, IPC_RMID, nullptr);
            shmId_ = -1;
            throw CaptureSystemError("no shared memory for the capture");
        }
        pixels_ = static_cast<uint8_t*>(address);
        segment_ = xcb_generate_id(connection_);
        auto* error = xcb_request_check(connection_, xcb_shm_attach_checked(connection_, segment_, uint32_t(shmId_), 0));
        // Removed now so the segment goes away with the last detach, even if this process dies.
        shmctl(shmId_, IPC_RMID, nullptr);
        if (error) {
            std::free(error);
            segment_ = 0;
            throw CaptureSystemError("the X server cannot share memory with the capture");
        }
        attached_ = true;

        content_ = configuration_.preservesAspectRatio
                       ? letterboxedRect(area.width, area.height, configuration_.width, configuration_.height)
                       : CaptureRect{0, 0, configuration_.width, configuration_.height};
        pool_.setContentRect(content_);
        SwsContext* sws = sws_alloc_context();
        if (!sws) throw CaptureSystemError("no colour converter");
        av_opt_set_int(sws, "srcw", area.width, 0);
        av_opt_set_int(sws, "srch", area.height, 0);
        av_opt_set_int(sws, "src_format", AV_PIX_FMT_BGR0, 0);
        av_opt_set_int(sws, "dstw", content_.width, 0);
        av_opt_set_int(sws, "dsth", content_.height, 0);
        av_opt_set_int(sws, "dst_format", AV_PIX_FMT_NV12, 0);
        // Unscaled, point sampling is exact for luma (chroma still averages pixel pairs) and about twice as
        // fast as bilinear, which only pays when the picture is resized.
        bool unscaled = content_.width == area.width && content_.height == area.height;
        av_opt_set_int(sws, "sws_flags", unscaled ? SWS_POINT : SWS_BILINEAR | SWS_ACCURATE_RND, 0);
        av_opt_set_int(sws, "threads", X11CaptureSystem::converterThreads(), 0);
        if (sws_init_context(sws, nullptr, nullptr) < 0) {
            sws_freeContext(sws);
            throw CaptureSystemError("the colour converter cannot convert this size");
        }
        // RGB in full range, Y'CbCr out in BT.709 video range: what the video format message announces.
        const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
        sws_setColorspaceDetails(sws, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
        sws_ = sws;
        dirty_ = true;
    }

    void releaseArea() {
        if (sws_) sws_freeContext(sws_);
        sws_ = nullptr;
        if (attached_ && connection_ && !xcb_connection_has_error(connection_)) xcb_shm_detach(connection_, segment_);
        attached_ = false;
        if (pixels_) shmdt(pixels_);
        pixels_ = nullptr;
        shmId_ = -1;
    }

    void fail(const std::string& description) {
        if (stopped_.exchange(true)) return;
        if (output_.onStop) output_.onStop(description);
    }

    // Damage and RandR events since the last tick; false when the display changed beyond use.
    bool readEvents() {
        bool displaysChanged = ++ticksSinceMonitorCheck_ >= 30;
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
            uint8_t type = event->response_type & 0x7f;
            if (type == damageEvent_) {
                auto* damage = reinterpret_cast<xcb_damage_notify_event_t*>(event);
                CaptureRect box{damage->area.x, damage->area.y, damage->area.width, damage->area.height};
                if (intersects(box, area_)) dirty_ = true;
            } else if (type == randrEvent_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY || type == randrEvent_ + XCB_RANDR_NOTIFY) {
                displaysChanged = true;
            }
            std::free(event);
        }
        if (!displaysChanged) return true;
        ticksSinceMonitorCheck_ = 0;
        bool failed = false;
        auto list = monitors(connection_, root_, &failed);
        if (failed) return true;  // judged by the connection's state
        auto found = std::find_if(list.begin(), list.end(),
                                  [&](const CaptureDisplay& d) { return d.displayID == display_.displayID; });
        if (found == list.end()) {
            fail("display " + std::to_string(display_.displayID) + " is no longer available");
            return false;
        }
        if (found->area != area_) {
            try {
                setUpArea(found->area);
            } catch (const CaptureSystemError& error) {
                fail(error.description);
                return false;
            }
        }
        return true;
    }

    void tick() {
        if (stopped_) return;
        uint64_t tickStart = monotonicNow();
        if (xcb_connection_has_error(connection_)) {
            fail("the X server closed the connection");
            return;
        }
        if (readEvents()) {
            uint64_t now = monotonicNow();
            readCursor();
            if (!dirty_) {
                deliver(CaptureSample{CaptureSample::Status::idle, nullptr, time(now), std::nullopt});
            } else if (auto frame = pool_.acquire()) {
                captureInto(std::move(frame));
            }  // no free buffer: dropped, and the change is read again at the next tick
        }
        if (stopped_) return;
        if (xcb_connection_has_error(connection_)) {
            fail("the X server closed the connection");
            return;
        }
        uint64_t interval = 1'000'000'000u / uint64_t(std::max<int32_t>(1, configuration_.framesPerSecond));
        uint64_t now = monotonicNow();
        // On schedule on average, but never a burst to catch up after a late tick: two reads are at least 7/8 of
        // the interval apart (the rest leaves room for the timer's own lateness).
        nextTick_ = std::max({nextTick_ + interval, tickStart + interval - interval / 8, now});
        std::lock_guard<std::mutex> guard(lock_);
        if (stopped_) return;
        timer_ = queue_->asyncAfter(std::chrono::nanoseconds(nextTick_ - now), [self = shared_from_this()] { self->tick(); });
    }

    static PresentationTime time(uint64_t nanoseconds) {
        return PresentationTime{int64_t(nanoseconds), 1'000'000'000, true};
    }

    void readCursor() {
        cursor_.reset();
        if (!configuration_.showsCursor) return;
        cursor_.reset(xcb_xfixes_get_cursor_image_reply(connection_, xcb_xfixes_get_cursor_image(connection_), nullptr));
        if (!cursor_) return;
        CaptureRect place{int64_t(cursor_->x) - cursor_->xhot, int64_t(cursor_->y) - cursor_->yhot, cursor_->width,
                          cursor_->height};
        if (place != cursorPlace_ || cursor_->cursor_serial != cursorSerial_) {
            if (intersects(place, area_) || intersects(cursorPlace_, area_)) dirty_ = true;
            cursorPlace_ = place;
            cursorSerial_ = cursor_->cursor_serial;
        }
    }

    void compositeCursor() {
        if (!cursor_ || !intersects(cursorPlace_, area_)) return;
        const uint32_t* source = xcb_xfixes_get_cursor_image_cursor_image(cursor_.get());
        int64_t left = std::max(cursorPlace_.x, area_.x), right = std::min(cursorPlace_.x + cursorPlace_.width, area_.x + area_.width);
        int64_t top = std::max(cursorPlace_.y, area_.y), bottom = std::min(cursorPlace_.y + cursorPlace_.height, area_.y + area_.height);
        for (int64_t y = top; y < bottom; ++y) {
            const uint32_t* row = source + (y - cursorPlace_.y) * cursorPlace_.width;
            uint8_t* out = pixels_ + ((y - area_.y) * area_.width + (left - area_.x)) * 4;
            for (int64_t x = left; x < right; ++x, out += 4) {
                uint32_t argb = row[x - cursorPlace_.x];  // premultiplied alpha
                uint32_t alpha = argb >> 24;
                if (alpha == 0) continue;
                uint32_t keep = 255 - alpha;
                out[0] = uint8_t((argb & 0xff) + (out[0] * keep + 127) / 255);
                out[1] = uint8_t(((argb >> 8) & 0xff) + (out[1] * keep + 127) / 255);
                out[2] = uint8_t(((argb >> 16) & 0xff) + (out[2] * keep + 127) / 255);
            }
        }
    }

    void captureInto(std::shared_ptr<CaptureFrame> frame) {
        // Cleared before the read, so a change during the read is seen at the next tick.
        xcb_damage_subtract(connection_, damage_, XCB_NONE, XCB_NONE);
        dirty_ = false;
        uint64_t readAt = monotonicNow();
        xcb_generic_error_t* error = nullptr;
        Reply<xcb_shm_get_image_reply_t> image(xcb_shm_get_image_reply(
            connection_,
            xcb_shm_get_image(connection_, root_, int16_t(area_.x), int16_t(area_.y), uint16_t(area_.width),
                              uint16_t(area_.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment_, 0),
            &error));
        if (error || !image) {
            std::free(error);
            // The area left the screen (the screen shrank): the monitor check settles whether it is gone.
            dirty_ = true;
            ticksSinceMonitorCheck_ = 1000;
            return;
        }
        compositeCursor();
        if (!convert(*frame)) {
            fail("the colour converter failed");
            return;
        }
        frame->captureNanoseconds = readAt;
        CaptureRect content = frame->contentRect;
        deliver(CaptureSample{CaptureSample::Status::complete, std::move(frame), time(readAt), content});
    }

    bool convert(CaptureFrame& frame) {
        AVFrame* source = av_frame_alloc();
        AVFrame* target = av_frame_alloc();
        bool ok = source && target;
        if (ok) {
            source->format = AV_PIX_FMT_BGR0;
            source->width = int(area_.width);
            source->height = int(area_.height);
            source->data[0] = pixels_;
            source->linesize[0] = int(area_.width * 4);
            // Buffers that own nothing, so the converter works in place instead of copying.
            source->buf[0] = av_buffer_create(pixels_, size_t(area_.width * area_.height * 4), noFree, nullptr, 0);
            const CaptureRect& c = frame.contentRect;
            target->format = AV_PIX_FMT_NV12;
            target->width = int(c.width);
            target->height = int(c.height);
            target->data[0] = frame.yPlane + c.y * frame.yStride + c.x;
            target->linesize[0] = int(frame.yStride);
            target->data[1] = frame.uvPlane + (c.y / 2) * frame.uvStride + c.x;
            target->linesize[1] = int(frame.uvStride);
            target->buf[0] = av_buffer_create(frame.yPlane, size_t(frame.yStride * frame.height * 3 / 2), noFree, nullptr, 0);
            ok = source->buf[0] && target->buf[0] && sws_scale_frame(sws_, target, source) >= 0;
        }
        av_frame_free(&source);
        av_frame_free(&target);
        return ok;
    }

    void deliver(CaptureSample sample) {
        if (output_.onSample && !stopped_) output_.onSample(std::move(sample));
    }

    struct FreeReply {
        void operator()(void* p) const { std::free(p); }
    };

    CaptureDisplay display_;
    CaptureSystem::Configuration configuration_;
    std::shared_ptr<SerialQueue> queue_;
    CaptureSystem::Output output_;
    CaptureFramePool pool_;

    std::mutex lock_;  // the pending timer
    SerialQueue::TimerId timer_ = 0;
    std::atomic<bool> stopped_{false};

    // Used only on the queue once started.
    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = 0;
    uint32_t damage_ = 0;
    uint8_t damageEvent_ = 0;
    uint8_t randrEvent_ = 0;
    CaptureRect area_;
    CaptureRect content_;
    int shmId_ = -1;
    uint32_t segment_ = 0;
    bool attached_ = false;
    uint8_t* pixels_ = nullptr;
    SwsContext* sws_ = nullptr;
    bool dirty_ = true;
    int ticksSinceMonitorCheck_ = 0;
    uint64_t nextTick_ = 0;
    std::unique_ptr<xcb_xfixes_get_cursor_image_reply_t, FreeReply> cursor_;
    CaptureRect cursorPlace_;
    uint32_t cursorSerial_ = 0;
};

class X11CaptureStream : public CaptureStream {
public:
    explicit X11CaptureStream(std::shared_ptr<StreamState> state) : state_(std::move(state)) {}
    ~X11CaptureStream() override { state_->stop(); }
    void stop() override { state_->stop(); }

private:
    std::shared_ptr<StreamState> state_;
};

}  // namespace

int X11CaptureSystem::converterThreads() {
    unsigned cores = std::thread::hardware_concurrency();
    return int(std::clamp(cores / 2, 1u, 6u));
}

std::shared_ptr<X11CaptureSystem> X11CaptureSystem::open(const std::string& displayName) {
    std::string problem;
    int screenNumber = 0;
    xcb_connection_t* c = openConnection(displayName, &screenNumber, &problem);
    if (!c) throw CaptureSystemError(problem);
    return std::shared_ptr<X11CaptureSystem>(new X11CaptureSystem(c, screenNumber, displayName));
}

X11CaptureSystem::~X11CaptureSystem() { xcb_disconnect(connection_); }

std::vector<CaptureDisplay> X11CaptureSystem::shareableDisplays() {
    std::lock_guard<std::mutex> guard(lock_);
    if (xcb_connection_has_error(connection_)) throw CaptureSystemError("the X server closed the connection");
    xcb_screen_t* screen = defaultScreen(connection_, screenNumber_);
    if (!screen) throw CaptureSystemError("the X display has no screen");
    bool failed = false;
    auto list = monitors(connection_, screen->root, &failed);
    if (failed) throw CaptureSystemError("the X server did not list its monitors");
    return list;
}

std::unique_ptr<CaptureStream> X11CaptureSystem::startStream(const CaptureDisplay& display,
                                                             const Configuration& configuration,
                                                             std::shared_ptr<SerialQueue> queue, Output output) {
    if (configuration.width <= 0 || configuration.height <= 0 || configuration.width % 2 != 0 ||
        configuration.height % 2 != 0 || configuration.width > 16384 || configuration.height > 16384)
        throw CaptureSystemError("cannot capture into " + std::to_string(configuration.width) + "x" +
                                 std::to_string(configuration.height) + " (an even size up to 16384x16384)");
    if (configuration.framesPerSecond <= 0) throw CaptureSystemError("the frame rate must be positive");
    auto state = std::make_shared<StreamState>(display, configuration, std::move(queue), std::move(output));
    state->open(displayName_);
    state->start();
    return std::make_unique<X11CaptureStream>(std::move(state));
}

}  // namespace kestrune
