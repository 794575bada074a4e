#pragma once

#include "KestruneKit/Input/EventPoster.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct _XDisplay;

namespace kestrune {

// Posts built events into the X display through XTest, on a connection of its own. Locations are root-window
// coordinates (global points are pixels on X). Keys go through a Mac-key-code to keysym table; text is typed on
// spare keycodes lent to its characters, always pressed and released. The loans last until the poster closes,
// which gives the keycodes back their empty mapping: a client reads the mapping when it handles the key event,
// and would find nothing if it had already been restored.
class XTestEventPoster final : public EventPoster {
public:
    struct Error : std::exception {
        enum class Case { cannotOpenDisplay, noXTest };
        Case kind = Case::cannotOpenDisplay;
        Error() = default;
        explicit Error(Case kind) : kind(kind) {}
        const char* what() const noexcept override;
        friend bool operator==(const Error& a, const Error& b) { return a.kind == b.kind; }
    };

    // Pixel scrolls become wheel clicks of this many pixels each; a single event never turns into more than
    // `maxWheelClicks` clicks per axis, so a huge delta cannot flood the server.
    static constexpr int64_t pixelsPerWheelClick = 10;
    static constexpr int64_t maxWheelClicks = 64;

    // An empty name opens $DISPLAY. Throws Error.
    static std::shared_ptr<XTestEventPoster> open(const std::string& displayName = {});
    ~XTestEventPoster() override;
    XTestEventPoster(const XTestEventPoster&) = delete;
    XTestEventPoster& operator=(const XTestEventPoster&) = delete;

    void post(const SystemEvent& event) override;
    // Returns once the server has taken every event posted so far.
    void sync();

    // The X keysym for a Mac key code; 0 for codes outside the table (they are dropped).
    static uint64_t keysymForMacKeyCode(uint16_t keyCode);

    // Tests only: runs after each batch of typed characters, before any of their keycodes is lent anew, so the
    // mapping the characters were typed with can be read from another connection.
    std::function<void()> afterTypingBatchForTesting;
    // Tests only: events read from the server and not yet taken off the connection's queue.
    int queuedEventsForTesting();

private:
    explicit XTestEventPoster(_XDisplay* display);

    void moveTo(const SystemEvent& event);
    void button(unsigned int xButton, bool down);
    void key(uint16_t macKeyCode, bool down);
    void flagsChanged(const SystemEvent& event);
    void scroll(const SystemEvent& event);
    void clickWheel(int64_t clicks, unsigned int positiveButton, unsigned int negativeButton);
    void type(const std::u16string& text);
    std::vector<uint8_t> freeKeycodes();
    void setKeysym(uint8_t keycode, unsigned long symbol);
    void giveBackKeycodes();
    void discardEvents();

    // A spare keycode lent to one character, and the typing batch that last pressed it.
    struct Lent {
        unsigned long symbol;
        uint8_t keycode;
        uint64_t lastBatch;
    };

    std::mutex lock_; // one request stream per connection
    _XDisplay* display_;
    int keysymsPerKeycode_ = 1;
    std::map<uint16_t, uint8_t> pressedKeycodes_; // Mac key code -> the X keycode it went down on
    std::vector<Lent> lent_;
    uint64_t typingBatch_ = 0;
    int64_t pixelRemainder1_ = 0;
    int64_t pixelRemainder2_ = 0;
};

} // namespace kestrune
