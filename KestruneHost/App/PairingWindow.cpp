/*
 * Mirrors the pairing gate for the main thread: open() starts a chain of half-second ticks that
 * copy the remaining time, and the tick that finds the gate shut calls close(). The gate decides
 * whether the window is open; open_ and remaining_ are copies that can lag behind it until a tick
 * or refresh().
 */
#include "KestruneHost/App/PairingWindow.hpp"

#include "KestruneHost/Session/HostLog.hpp"
#include "KestruneKit/Support/MonotonicClock.hpp"
#include "KestruneKit/Support/QueueAssert.hpp"

#include <string>

namespace kestrune {

PairingWindow::PairingWindow(std::shared_ptr<MainQueue> mainQueue, double windowSeconds,
                             std::function<void(bool open)> advertise)
    : mainQueue_(std::move(mainQueue)), advertise_(std::move(advertise)),
      gate_(std::make_shared<PairingGate>(PairingGate::Configuration{windowSeconds, 1, 5, 60})) {}

PairingWindow::~PairingWindow() {
    if (timer_) mainQueue_->cancel(*timer_);
}

void PairingWindow::changed() {
    if (onChange) onChange();
}

void PairingWindow::open() {
    KESTRUNE_ASSERT_ON(*mainQueue_);
    uint64_t now = MonotonicClock::now();
    gate_->openWindow(now);
    open_ = true;
    remaining_ = gate_->windowRemaining(now);
    advertise_(true);
    hostLog("host: pairing window open for " +
            std::to_string(static_cast<int64_t>(gate_->configuration().windowDuration)) + " s");
    // Opening again while open restarts the time; without the cancel, two tick chains would run
    // side by side.
    if (timer_) mainQueue_->cancel(*timer_);
    scheduleTick();
    changed();
}

void PairingWindow::scheduleTick() {
    KESTRUNE_ASSERT_ON(*mainQueue_);
    std::weak_ptr<PairingWindow> weak = weak_from_this();
    timer_ = mainQueue_->postAfter(std::chrono::milliseconds(500), [weak] {
        auto self = weak.lock();
        if (!self) return;
        // Re-armed before tick(), because tick() may call close(), which cancels this new timer.
        // In the reverse order the chain would go on after closing.
        self->scheduleTick();
        self->tick();
    });
}

void PairingWindow::tick() {
    KESTRUNE_ASSERT_ON(*mainQueue_);
    uint64_t now = MonotonicClock::now();
    remaining_ = gate_->windowRemaining(now);
    if (gate_->isWindowOpen(now)) {
        changed();
        return;
    }
    hostLog("host: pairing window closed");
    close();
}

void PairingWindow::close() {
    KESTRUNE_ASSERT_ON(*mainQueue_);
    if (timer_) mainQueue_->cancel(*timer_);
    timer_.reset();
    gate_->closeWindow();
    open_ = false;
    remaining_ = 0;
    advertise_(false);
    changed();
}

void PairingWindow::refresh() {
    KESTRUNE_ASSERT_ON(*mainQueue_);
    uint64_t now = MonotonicClock::now();
    // The timer is left alone: if the gate has shut, the next tick notices and close() ends the
    // chain.
    open_ = gate_->isWindowOpen(now);
    remaining_ = gate_->windowRemaining(now);
    advertise_(open_);
    changed();
}

} // namespace kestrune
