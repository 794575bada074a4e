#pragma once

#include "KestruneKit/Support/MainQueue.hpp"

#include <deque>
#include <functional>
#include <memory>

namespace kestrune {

// The sessions of one host take turns at the desktop's display configuration: a session sets up its virtual
// display and mirror only after the session before it has removed its own. Both at once would not fit the screen,
// and the new session would find the old display and try to mirror or capture it while it goes away.
// Main thread only; a turn may be given back from any thread.
class DisplayTurns : public std::enable_shared_from_this<DisplayTurns> {
public:
    // Held for the whole turn; dropping it (on any thread) gives the turn to the next session on the main queue.
    using Turn = std::shared_ptr<void>;

    static std::shared_ptr<DisplayTurns> make(std::shared_ptr<MainQueue> main);

    // Calls `granted` with the turn at once when nobody holds it, otherwise on the main queue once every session
    // that asked earlier has given its turn back.
    void request(std::function<void(Turn)> granted);
    bool held() const { return held_; }

private:
    explicit DisplayTurns(std::shared_ptr<MainQueue> main) : main_(std::move(main)) {}
    Turn grant();
    void giveBack();

    std::shared_ptr<MainQueue> main_;
    bool held_ = false;
    std::deque<std::function<void(Turn)>> waiting_;
};

} // namespace kestrune
