/*
 * Lets the capture tests draw on a real X display, collect what a stream hands back and judge the
 * pixels. XDrawing and TestMonitor change the screen from outside the capture code, through their
 * own connection and the xrandr command. FrameCollector's callbacks store samples under one mutex
 * and wake the test, which waits for a frame count or a stop. The callbacks point back at the
 * collector, so it must outlive the stream that calls them.
 */
#pragma once

#include "KestrunePlatform/Capture/CaptureSystem.hpp"

#include <xcb/xcb.h>
#include <xcb/xproto.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrune::testing {

// A Y'CbCr sample read back from an NV12 frame.
struct YCbCr {
    int y = 0, cb = 0, cr = 0;
};

// x and y are luma pixels and must lie inside the buffer, since nothing checks them. Chroma has
// half the rows and one Cb,Cr byte pair for two columns: x = 5, y = 3 reads chroma row 1, bytes 4
// and 5.
inline YCbCr sampleAt(const CaptureFrame& frame, int64_t x, int64_t y) {
    const uint8_t* uv = frame.uvPlane + (y / 2) * frame.uvStride + (x / 2) * 2;
    return YCbCr{frame.yPlane[y * frame.yStride + x], uv[0], uv[1]};
}

// BT.709 video range of an 8-bit R'G'B' colour, as a decoder expects it.
inline YCbCr bt709VideoRange(int r, int g, int b) {
    // Pure red gives yy = 0.2126, so y = 16 + 46.6 rounds to 63, pb = -0.115 gives cb = 102 and pr
    // = 0.5 gives cr = 240. Adding 0.5 before the cast rounds properly because no result is
    // negative for 8-bit input.
    double kr = 0.2126, kb = 0.0722, kg = 1 - kr - kb;
    double yy = (kr * r + kg * g + kb * b) / 255.0;
    double pb = (b / 255.0 - yy) / (2 * (1 - kb)), pr = (r / 255.0 - yy) / (2 * (1 - kr));
    return YCbCr{int(16 + 219 * yy + 0.5), int(128 + 224 * pb + 0.5), int(128 + 224 * pr + 0.5)};
}

// What a stream delivers: the latest complete frame (earlier ones go back to the pool), counts and times.
class FrameCollector {
public:
    CaptureSystem::Output output() {
        CaptureSystem::Output out;
        out.onSample = [this](CaptureSample sample) {
            std::lock_guard<std::mutex> guard(lock_);
            // A complete sample without a frame counts as idle too, so a waiter woken by the frame
            // count has a frame to return.
            if (sample.status == CaptureSample::Status::complete && sample.frame) {
                latest_ = std::move(sample.frame);
                contentRect_ = sample.contentRect;
                times_.push_back(latest_->captureNanoseconds);
            } else {
                ++idle_;
            }
            changed_.notify_all();
        };
        out.onStop = [this](const std::string& description) {
            std::lock_guard<std::mutex> guard(lock_);
            stopped_ = description;
            changed_.notify_all();
        };
        return out;
    }

    // The first complete frame after `count` frames, or nullptr after the timeout.
    std::shared_ptr<CaptureFrame> waitForFrameAfter(size_t count,
                                                    std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        // The count is tested again after the wait, under the same lock. If several frames came in
        // meanwhile, the newest is returned. After release(), a count that was already passed
        // gives nullptr until another frame arrives.
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait_for(guard, timeout, [&] { return times_.size() > count; });
        return times_.size() > count ? latest_ : nullptr;
    }
    std::optional<std::string> waitForStop(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait_for(guard, timeout, [&] { return stopped_.has_value(); });
        return stopped_;
    }
    size_t frameCount() {
        std::lock_guard<std::mutex> guard(lock_);
        return times_.size();
    }
    size_t idleCount() {
        std::lock_guard<std::mutex> guard(lock_);
        return idle_;
    }
    std::vector<uint64_t> times() {
        std::lock_guard<std::mutex> guard(lock_);
        return times_;
    }
    std::optional<CaptureRect> contentRect() {
        std::lock_guard<std::mutex> guard(lock_);
        return contentRect_;
    }
    void release() {
        std::lock_guard<std::mutex> guard(lock_);
        latest_.reset();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::shared_ptr<CaptureFrame> latest_;
    std::optional<CaptureRect> contentRect_;
    std::vector<uint64_t> times_;
    size_t idle_ = 0;
    std::optional<std::string> stopped_;
};

// A plain X client that draws solid windows, as any application on the display would.
class XDrawing {
public:
    XDrawing() {
        connection_ = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(connection_)) throw std::runtime_error("no X display");
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    }
    ~XDrawing() { xcb_disconnect(connection_); }

    xcb_window_t window(int x, int y, int width, int height, uint32_t rgb) {
        xcb_window_t id = xcb_generate_id(connection_);
        // The values must follow the order of the mask bits: background pixel, then
        // override-redirect, which keeps a window manager from placing or framing the window.
        uint32_t values[] = {rgb, 1};
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, id, screen_->root, int16_t(x), int16_t(y), uint16_t(width),
                          uint16_t(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(connection_, id);
        sync();
        return id;
    }
    void move(xcb_window_t id, int x, int y) {
        uint32_t values[] = {uint32_t(x), uint32_t(y)};
        xcb_configure_window(connection_, id, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
        sync();
    }
    void destroy(xcb_window_t id) {
        xcb_destroy_window(connection_, id);
        sync();
    }
    void warpPointer(int x, int y) {
        xcb_warp_pointer(connection_, XCB_NONE, screen_->root, 0, 0, 0, 0, int16_t(x), int16_t(y));
        sync();
    }
    // The monitor's id as the display layer gives it: its name atom.
    uint32_t atom(const std::string& name) {
        // The 0 asks the server to create a missing atom, so an unknown name also gives a non-zero
        // id; 0 means that the request failed.
        auto* reply = xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, uint16_t(name.size()), name.c_str()), nullptr);
        uint32_t atom = reply ? reply->atom : 0;
        std::free(reply);
        return atom;
    }
    // The server handles one client's requests in order, so a reply to this cheap query shows that
    // the earlier ones have been carried out.
    void sync() { std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }

private:
    xcb_connection_t* connection_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
};

// A RandR monitor over part of the screen, defined the way a user would with xrandr; removed with the object.
class TestMonitor {
public:
    TestMonitor(std::string name, int x, int y, int width, int height) : name_(std::move(name)) {
        // The size is given as pixels/millimetres: 1600x1000 at 100,40 becomes
        // 1600/300x1000/200+100+40, and "none" ties the monitor to no output.
        std::string command = "xrandr --setmonitor " + name_ + " " + std::to_string(width) + "/300x" +
                              std::to_string(height) + "/200+" + std::to_string(x) + "+" + std::to_string(y) + " none";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("xrandr --setmonitor failed");
    }
    ~TestMonitor() { remove(); }
    // A test may call this early to make the monitor vanish; the flag then keeps the destructor
    // from deleting it again.
    void remove() {
        if (removed_) return;
        removed_ = true;
        std::string command = "xrandr --delmonitor " + name_;
        [[maybe_unused]] int ignored = std::system(command.c_str());
    }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    bool removed_ = false;
};

} // namespace kestrune::testing
