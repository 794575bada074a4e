#include "KestruneHost/Session/DisplayTurns.hpp"

#include "KestruneKit/Support/QueueAssert.hpp"

namespace kestrune {

std::shared_ptr<DisplayTurns> DisplayTurns::make(std::shared_ptr<MainQueue> main) {
    return std::shared_ptr<DisplayTurns>(new DisplayTurns(std::move(main)));
}

void DisplayTurns::request(std::function<void(Turn)> granted) {
    KESTRUNE_ASSERT_ON(*main_);
    if (held_) {
        waiting_.push_back(std::move(granted));
        return;
    }
    granted(grant());
}

DisplayTurns::Turn DisplayTurns::grant() {
    held_ = true;
    // The last holder of a turn may be a session dropped on its own queue: the turn comes back on the main queue.
    std::weak_ptr<DisplayTurns> weak = weak_from_this();
    auto main = main_;
    return Turn(static_cast<void*>(nullptr), [weak, main](void*) {
        main->post([weak] {
            if (auto self = weak.lock()) self->giveBack();
        });
    });
}

void DisplayTurns::giveBack() {
    KESTRUNE_ASSERT_ON(*main_);
    held_ = false;
    if (waiting_.empty()) return;
    auto next = std::move(waiting_.front());
    waiting_.pop_front();
    next(grant());
}

} // namespace kestrune
