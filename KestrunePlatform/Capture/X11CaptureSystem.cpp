#include "KestrunePlatform/Capture/X11CaptureSystem.hpp"

#include "KestrunePlatform/Capture/Nv12Converter.hpp"
#include "KestrunePlatform/Capture/SwscaleNv12Converter.hpp"

#include "KestruneKit/Support/QueueAssert.hpp"
#include "KestruneKit/Support/SerialQueue.hpp"

#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

namespace kestrune {

namespace {

uint64_t monotonicNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
}

template <typename T> struct Reply {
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
    for (int i = 0; it.rem && i < screenNumber; ++i)
        xcb_screen_next(&it);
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

// The byte layout of the screen's 32-bit pixels as libswscale names it; AV_PIX_FMT_NONE for any other layout.
AVPixelFormat pixelLayout(const xcb_setup_t* setup, const xcb_screen_t* screen) {
    int bitsPerPixel = 0;
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it))
        if (it.data->depth == screen->root_depth) bitsPerPixel = it.data->bits_per_pixel;
    const xcb_visualtype_t* visual = nullptr;
    for (auto depth = xcb_screen_allowed_depths_iterator(screen); depth.rem && !visual; xcb_depth_next(&depth))
        for (auto it = xcb_depth_visuals_iterator(depth.data); it.rem; xcb_visualtype_next(&it))
            if (it.data->visual_id == screen->root_visual) visual = it.data;
    if (bitsPerPixel != 32 || !visual || visual->_class != XCB_VISUAL_CLASS_TRUE_COLOR || visual->green_mask != 0xff00)
        return AV_PIX_FMT_NONE;
    bool lsbFirst = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
    if (visual->red_mask == 0xff0000 && visual->blue_mask == 0xff) return lsbFirst ? AV_PIX_FMT_BGR0 : AV_PIX_FMT_0RGB;
    if (visual->red_mask == 0xff && visual->blue_mask == 0xff0000) return lsbFirst ? AV_PIX_FMT_RGB0 : AV_PIX_FMT_0BGR;
    return AV_PIX_FMT_NONE;
}

// One running stream. Its ticks run on the capture queue and hold it by shared_ptr.
class StreamState : public std::enable_shared_from_this<StreamState> {
public:
    StreamState(CaptureDisplay display, CaptureSystem::Configuration configuration, std::shared_ptr<SerialQueue> queue,
                CaptureSystem::Output output)
        : display_(display), configuration_(configuration), queue_(std::move(queue)), output_(std::move(output)),
          pool_(configuration.width, configuration.height, std::max(1, configuration.queueDepth)),
          converter_(X11CaptureSystem::converterThreads()) {}

    ~StreamState() {
        releaseArea();
        if (connection_) xcb_disconnect(connection_);
    }

    void open(const std::string& name, bool partialReads) {
        partialReads_ = partialReads;
        std::string problem;
        int screenNumber = 0;
        connection_ = openConnection(name, &screenNumber, &problem);
        if (!connection_) throw CaptureSystemError(problem);
        xcb_screen_t* screen = defaultScreen(connection_, screenNumber);
        if (!screen) throw CaptureSystemError("the X display has no screen");
        root_ = screen->root;
        if (screen->root_depth != 24 && screen->root_depth != 32)
            throw CaptureSystemError("the X screen's depth " + std::to_string(screen->root_depth) +
                                     " is not 24-bit colour");
        layout_ = pixelLayout(xcb_get_setup(connection_), screen);
        if (layout_ == AV_PIX_FMT_NONE)
            throw CaptureSystemError("the X screen's pixels are not 8-bit R, G, B in 32 bits");
        if (layout_ == AV_PIX_FMT_RGB0) channelBytes_ = {2, 1, 0};
        if (layout_ == AV_PIX_FMT_0RGB) channelBytes_ = {3, 2, 1};
        if (layout_ == AV_PIX_FMT_0BGR) channelBytes_ = {1, 2, 3};
        damageEvent_ = xcb_get_extension_data(connection_, &xcb_damage_id)->first_event + XCB_DAMAGE_NOTIFY;
        randrEvent_ = xcb_get_extension_data(connection_, &xcb_randr_id)->first_event;
        damageParts_ = xcb_generate_id(connection_);
        xcb_xfixes_create_region(connection_, damageParts_, 0, nullptr);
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
        MutexLock guard(lock_);
        timer_ = queue_->asyncAfter(std::chrono::nanoseconds(0), [self = shared_from_this()] { self->tick(); });
    }

    // Safe from any thread; waits out a running tick unless called from the queue itself.
    void stop() {
        stopped_ = true;
        {
            MutexLock guard(lock_);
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
        // NOLINTNEXTLINE(performance-no-int-to-ptr): shmat reports failure as the address (void*)-1
        if (address == reinterpret_cast<void*>(-1)) {
            shmctl(shmId_, IPC_RMID, nullptr);
            shmId_ = -1;
            throw CaptureSystemError("no shared memory for the capture");
        }
        pixels_ = static_cast<uint8_t*>(address);
        segment_ = xcb_generate_id(connection_);
        auto* error =
            xcb_request_check(connection_, xcb_shm_attach_checked(connection_, segment_, uint32_t(shmId_), 0));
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
        // The common case, a picture at its own size in the layout the X server uses on this machine, has its own
        // converter, several times faster than libswscale's; any other goes through libswscale.
        bool unscaled = content_.width == area.width && content_.height == area.height;
        ownConverter_ = unscaled && layout_ == AV_PIX_FMT_BGR0;
        dirty_ = true;
        imageHeld_ = false;
        compositedCursor_ = CaptureRect{};
        pairChanged_.assign(size_t((area.height + 1) / 2), 0);
        frameReads_.clear();
        if (ownConverter_) return;
        scaler_ = std::make_unique<SwscaleNv12Converter>(area.width, area.height, layout_, content_,
                                                         X11CaptureSystem::converterThreads());
    }

    void releaseArea() {
        scaler_.reset();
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
        KESTRUNE_ASSERT_ON(*queue_);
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
        if (failed) return true; // judged by the connection's state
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
        KESTRUNE_ASSERT_ON(*queue_);
        if (stopped_) return;
        uint64_t tickStart = monotonicNow();
        if (xcb_connection_has_error(connection_)) {
            fail("the X server closed the connection");
            return;
        }
        uint64_t interval = 1'000'000'000u / uint64_t(std::max<int32_t>(1, configuration_.framesPerSecond));
        // Two reads are at least 7/8 of the interval apart (the rest leaves room for the timer's own lateness),
        // measured at the reads themselves: the work before a read varies from tick to tick.
        uint64_t earliestRead = lastReadAt_ ? lastReadAt_ + interval - interval / 8 : 0;
        bool tooSoon = false;
        if (readEvents()) {
            readCursor();
            uint64_t now = monotonicNow();
            tooSoon = dirty_ && now < earliestRead;
            if (!dirty_) {
                deliver(CaptureSample{CaptureSample::Status::idle, nullptr, now, std::nullopt});
            } else if (tooSoon) {
                // read at the next tick, which comes no later than the earliest read
            } else if (auto frame = pool_.acquire()) {
                lastReadAt_ = now;
                captureInto(std::move(frame), now);
            } // no free buffer: dropped, and the change is read again at the next tick
        }
        if (stopped_) return;
        if (xcb_connection_has_error(connection_)) {
            fail("the X server closed the connection");
            return;
        }
        uint64_t now = monotonicNow();
        // On schedule on average, but never a burst to catch up after a late tick.
        nextTick_ = std::max({nextTick_ + interval, tickStart + interval - interval / 8, now});
        if (tooSoon) nextTick_ = std::max(now, std::min(nextTick_, earliestRead));
        MutexLock guard(lock_);
        if (stopped_) return;
        timer_ = queue_->asyncAfter(std::chrono::nanoseconds(nextTick_ - now),
                                    [self = shared_from_this()] { self->tick(); });
    }

    void readCursor() {
        KESTRUNE_ASSERT_ON(*queue_);
        cursor_.reset();
        if (!configuration_.showsCursor) return;
        cursor_.reset(
            xcb_xfixes_get_cursor_image_reply(connection_, xcb_xfixes_get_cursor_image(connection_), nullptr));
        if (!cursor_) return;
        CaptureRect place{int64_t(cursor_->x) - cursor_->xhot, int64_t(cursor_->y) - cursor_->yhot, cursor_->width,
                          cursor_->height};
        if (place != cursorPlace_ || cursor_->cursor_serial != cursorSerial_) {
            if (intersects(place, area_) || intersects(cursorPlace_, area_)) dirty_ = true;
            cursorPlace_ = place;
            cursorSerial_ = cursor_->cursor_serial;
        }
    }

    // Draws the cursor over the rows [firstRow, endRow) of the area in the shared image.
    void compositeCursor(int64_t firstRow, int64_t endRow) {
        if (!cursor_ || !intersects(cursorPlace_, area_)) return;
        const uint32_t* source = xcb_xfixes_get_cursor_image_cursor_image(cursor_.get());
        int64_t left = std::max(cursorPlace_.x, area_.x),
                right = std::min(cursorPlace_.x + cursorPlace_.width, area_.x + area_.width);
        int64_t top = std::max({cursorPlace_.y, area_.y, area_.y + firstRow});
        int64_t bottom = std::min({cursorPlace_.y + cursorPlace_.height, area_.y + area_.height, area_.y + endRow});
        for (int64_t y = top; y < bottom; ++y) {
            const uint32_t* row = source + (y - cursorPlace_.y) * cursorPlace_.width;
            uint8_t* out = pixels_ + ((y - area_.y) * area_.width + (left - area_.x)) * 4;
            for (int64_t x = left; x < right; ++x, out += 4) {
                uint32_t argb = row[x - cursorPlace_.x]; // premultiplied alpha
                uint32_t alpha = argb >> 24;
                if (alpha == 0) continue;
                uint32_t keep = 255 - alpha;
                for (int channel = 0; channel < 3; ++channel) { // blue, green, red
                    uint8_t& value = out[channelBytes_[channel]];
                    value = uint8_t(((argb >> (8 * channel)) & 0xff) + (value * keep + 127) / 255);
                }
            }
        }
    }

    // Row pairs of the area (the unit of NV12 chroma) that rectangles in root pixels touch, clipped to the area.
    void addRows(std::vector<RowPairRange>& ranges, const CaptureRect& r) const {
        int64_t top = std::max(r.y, area_.y) - area_.y,
                bottom = std::min(r.y + r.height, area_.y + area_.height) - area_.y;
        if (r.width <= 0 || r.x >= area_.x + area_.width || r.x + r.width <= area_.x || bottom <= top) return;
        ranges.push_back(RowPairRange{top / 2, (bottom + 1) / 2 - top / 2});
    }

    // Sorted, with overlaps and small gaps merged: one read of a few extra rows costs less than another request.
    static std::vector<RowPairRange> merged(std::vector<RowPairRange> ranges, int64_t gap) {
        std::sort(ranges.begin(), ranges.end(), [](auto& a, auto& b) { return a.first < b.first; });
        std::vector<RowPairRange> out;
        for (const auto& r : ranges) {
            if (!out.empty() && r.first <= out.back().first + out.back().count + gap)
                out.back().count = std::max(out.back().count, r.first + r.count - out.back().first);
            else
                out.push_back(r);
        }
        return out;
    }

    // The row pairs to read: what XDamage reports as changed since the last read, where the cursor was
    // composited into the image last time (that copy must go) and where it goes now. All rows when the image
    // holds nothing yet. The damage is taken and cleared in one request before the read, so a change during the
    // read is in this picture, in the next one's damage, or in both.
    std::vector<RowPairRange> rowsToRead() {
        int64_t pairs = (area_.height + 1) / 2;
        xcb_damage_subtract(connection_, damage_, XCB_NONE, damageParts_);
        Reply<xcb_xfixes_fetch_region_reply_t> region(
            xcb_xfixes_fetch_region_reply(connection_, xcb_xfixes_fetch_region(connection_, damageParts_), nullptr));
        if (!imageHeld_ || !partialReads_ || !region) return {RowPairRange{0, pairs}};
        std::vector<RowPairRange> ranges;
        const xcb_rectangle_t* rects = xcb_xfixes_fetch_region_rectangles(region.value);
        for (int i = 0; i < xcb_xfixes_fetch_region_rectangles_length(region.value); ++i)
            addRows(ranges, CaptureRect{rects[i].x, rects[i].y, rects[i].width, rects[i].height});
        addRows(ranges, compositedCursor_);
        if (cursor_) addRows(ranges, cursorPlace_);
        return merged(std::move(ranges), 8);
    }

    // The row pairs that reads after `held` changed and that this read's bands leave alone.
    std::vector<RowPairRange> staleOutside(uint64_t held, const std::vector<RowPairRange>& bands) const {
        std::vector<RowPairRange> stale;
        size_t next = 0;
        for (int64_t pair = 0; pair < int64_t(pairChanged_.size()); ++pair) {
            while (next < bands.size() && bands[next].first + bands[next].count <= pair)
                ++next;
            if (next < bands.size() && pair >= bands[next].first) continue;
            if (pairChanged_[size_t(pair)] <= held) continue;
            if (!stale.empty() && stale.back().first + stale.back().count == pair)
                ++stale.back().count;
            else
                stale.push_back(RowPairRange{pair, 1});
        }
        return stale;
    }

    // Reads the changed bands into their places in the shared image and converts as the replies come in: a buffer
    // from the pool holds the picture of some earlier read (or none), so it also gets the row pairs that reads
    // since then changed, and every frame holds the whole current picture.
    void captureInto(std::shared_ptr<CaptureFrame> frame, uint64_t readAt) {
        KESTRUNE_ASSERT_ON(*queue_);
        dirty_ = false;
        // One request per changed band: splitting a large change into more requests, so that converting one
        // overlaps the server's copy of the next, measured slower and dearer than converting each band once it is
        // in, with the other rows converted while the server copies.
        auto bands = rowsToRead();
        std::vector<xcb_shm_get_image_cookie_t> cookies;
        for (const auto& band : bands) {
            int64_t top = band.first * 2, rows = std::min(band.count * 2, area_.height - top);
            cookies.push_back(xcb_shm_get_image(connection_, root_, int16_t(area_.x), int16_t(area_.y + top),
                                                uint16_t(area_.width), uint16_t(rows), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                                segment_, uint32_t(top * area_.width * 4)));
        }
        xcb_flush(connection_);
        const CaptureRect& c = frame->contentRect;
        Nv12Picture picture{pixels_,
                            area_.width * 4,
                            area_.width,
                            area_.height,
                            frame->yPlane + c.y * frame->yStride + c.x,
                            frame->yStride,
                            frame->uvPlane + (c.y / 2) * frame->uvStride + c.x,
                            frame->uvStride};
        uint64_t held = 0;
        if (auto found = frameReads_.find(frame.get()); found != frameReads_.end()) held = found->second;
        frameReads_.erase(frame.get());
        // Rows the server is not writing now are converted while it copies; each band follows as its reply comes in.
        if (ownConverter_) converter_.begin(picture, staleOutside(held, bands), bands);
        ++readCount_;
        compositedCursor_ = cursor_ && intersects(cursorPlace_, area_) ? cursorPlace_ : CaptureRect{};
        bool ok = true;
        for (size_t i = 0; i < bands.size(); ++i) {
            xcb_generic_error_t* error = nullptr;
            Reply<xcb_shm_get_image_reply_t> image(xcb_shm_get_image_reply(connection_, cookies[i], &error));
            ok = ok && image && !error;
            std::free(error);
            if (!ok) continue; // the later replies are still taken, so none is left queued
            const RowPairRange& band = bands[i];
            std::fill_n(pairChanged_.begin() + band.first, band.count, readCount_);
            compositeCursor(band.first * 2, (band.first + band.count) * 2);
            if (ownConverter_) converter_.arrived(i + 1);
        }
        // After a failed read the converted rows are thrown away with the frame.
        if (ownConverter_) converter_.finish();
        if (!ok) {
            // The area left the screen (the screen shrank): the monitor check settles whether it is gone.
            imageHeld_ = false;
            dirty_ = true;
            ticksSinceMonitorCheck_ = 1000;
            return;
        }
        imageHeld_ = true;
        if (!ownConverter_ && !scaler_->convert(pixels_, area_.width * 4, *frame)) {
            fail("the colour converter failed");
            return;
        }
        frameReads_[frame.get()] = readCount_;
        frame->captureNanoseconds = readAt;
        CaptureRect content = frame->contentRect;
        deliver(CaptureSample{CaptureSample::Status::complete, std::move(frame), readAt, content});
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
    Nv12Converter converter_;

    Mutex lock_;
    SerialQueue::TimerId timer_ KESTRUNE_GUARDED_BY(lock_) = 0; // the pending tick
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
    std::unique_ptr<SwscaleNv12Converter> scaler_;
    AVPixelFormat layout_ = AV_PIX_FMT_BGR0;
    bool ownConverter_ = false;
    std::array<int, 3> channelBytes_{0, 1, 2}; // where blue, green and red lie in a pixel
    bool dirty_ = true;
    // The shared image holds the area's last read; which reads changed each row pair, and which read each
    // buffer of the pool holds.
    bool partialReads_ = true;
    bool imageHeld_ = false;
    uint64_t readCount_ = 0;
    std::vector<uint64_t> pairChanged_;
    std::map<const CaptureFrame*, uint64_t> frameReads_;
    CaptureRect compositedCursor_;
    uint32_t damageParts_ = 0;
    int ticksSinceMonitorCheck_ = 0;
    uint64_t nextTick_ = 0;
    uint64_t lastReadAt_ = 0;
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

} // namespace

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

X11CaptureSystem::~X11CaptureSystem() {
    xcb_disconnect(connection_);
}

std::vector<CaptureDisplay> X11CaptureSystem::shareableDisplays() {
    MutexLock guard(lock_);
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
    state->open(displayName_, readsChangedRowsOnly_);
    state->start();
    return std::make_unique<X11CaptureStream>(std::move(state));
}

} // namespace kestrune
