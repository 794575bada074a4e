/*
 * Each monitor keeps the handler given to start, and wake or update calls it synchronously;
 * without a handler those calls do nothing, and a second start replaces the first handler.
 */
#pragma once

#include "KestrunePlatform/Desktop/SystemMonitors.hpp"

#include <functional>

namespace kestrune {

// Test stand-ins driven by hand.
class FakeWakeMonitor final : public WakeMonitor {
public:
    void start(std::function<void()> handler) override { onWake = std::move(handler); }
    void wake() {
        if (onWake) onWake();
    }
    std::function<void()> onWake;
};

class FakePathMonitor final : public NetworkPathMonitor {
public:
    void start(std::function<void(bool)> handler) override { onUpdate = std::move(handler); }
    void update(bool satisfied) {
        if (onUpdate) onUpdate(satisfied);
    }
    std::function<void(bool)> onUpdate;
};

} // namespace kestrune
