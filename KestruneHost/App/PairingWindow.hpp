#pragma once

#include "KestruneKit/Secure/PairingGate.hpp"
#include "KestruneKit/Support/MainQueue.hpp"

#include <functional>
#include <memory>
#include <optional>

namespace kestrune {

// The window in which a new tablet may pair: the pairing gate it opens and closes, the half-second tick that
// counts its remaining time down and closes it when it runs out, and the flag the advertisement carries. Main
// thread only; the gate itself is also consulted by the handshakes on their own threads.
class PairingWindow : public std::enable_shared_from_this<PairingWindow> {
public:
    // `windowSeconds` is the gate's window; `advertise` is told each time the window opens or closes.
    PairingWindow(std::shared_ptr<MainQueue> mainQueue, double windowSeconds, std::function<void(bool open)> advertise);
    ~PairingWindow();
    PairingWindow(const PairingWindow&) = delete;
    PairingWindow& operator=(const PairingWindow&) = delete;

    // Each change of the open flag or the remaining time.
    std::function<void()> onChange;

    void open();
    void close();
    // Takes the flag and the remaining time from the gate again: a pairing just made closes the window.
    void refresh();

    bool isOpen() const { return open_; }
    double remaining() const { return remaining_; }
    const std::shared_ptr<PairingGate>& gate() const { return gate_; }

private:
    void scheduleTick();
    void tick();
    void changed();

    const std::shared_ptr<MainQueue> mainQueue_;
    const std::function<void(bool open)> advertise_;
    const std::shared_ptr<PairingGate> gate_;
    bool open_ = false;
    double remaining_ = 0;
    std::optional<MainQueue::TimerId> timer_;
};

} // namespace kestrune
