#pragma once

#include "KestruneKit/Lan/LANListener.hpp"
#include "KestruneKit/Secure/HandshakeMessages.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrune {

// The pairing panel the app shell shows. Main thread only.
class PairingPanelPresenter {
public:
    virtual ~PairingPanelPresenter() = default;
    // True from show() until the panel has reported its decision.
    virtual bool isOpen() const = 0;
    // Shows a panel for the request, counting down `timeoutSeconds`; `finish` runs exactly once, on the main
    // thread, with accepted, declined or timedOut.
    virtual void show(const PairingRequest& request, double timeoutSeconds,
                      std::function<void(PairingDecision)> finish) = 0;
};

// The screen-recording explainer the app shell shows. Main thread only.
class ScreenRecordingExplainer {
public:
    virtual ~ScreenRecordingExplainer() = default;
    // Shows nothing and never calls back when capture is granted; otherwise shows the one explainer (or brings
    // it to the front, dropping this callback) and calls the creating caller's callback once when it closes.
    virtual void present(std::function<void()> onResolved) = 0;
};

// The displays as the host model sees them: the online list with names, and reconfiguration events.
class HostDisplays {
public:
    struct OnlineDisplay {
        uint32_t id = 0;
        std::string name; // empty when the display layer has none

        friend bool operator==(const OnlineDisplay&, const OnlineDisplay&) = default;
    };
    using Token = std::shared_ptr<void>;

    virtual ~HostDisplays() = default;
    // In the display layer's order.
    virtual std::vector<OnlineDisplay> onlineDisplays() = 0;
    // `changed` may be called from any thread until the token is dropped.
    virtual Token observeReconfiguration(std::function<void()> changed) = 0;
};

// The listener as the model drives it: a LAN listener with its advertisement.
class HostListener {
public:
    virtual ~HostListener() = default;
    virtual std::optional<uint16_t> port() const = 0;
    virtual bool isReady() const = 0;
    // Blocks until ready (never on the main thread); throws when it fails or is stopped first.
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void setPairingOpen(bool open) = 0;
    // Both called on the listener's own queue.
    virtual void setOnConnection(TransportListener::ConnectionHandler handler) = 0;
    virtual void setOnFailure(TransportListener::FailureHandler handler) = 0;
};

// The kit's LANListener behind HostListener.
class LANHostListener final : public HostListener {
public:
    explicit LANHostListener(std::shared_ptr<LANListener> listener) : listener_(std::move(listener)) {}

    std::optional<uint16_t> port() const override { return listener_->port(); }
    bool isReady() const override { return listener_->isReady(); }
    void start() override { listener_->start(); }
    void stop() override { listener_->stop(); }
    void setPairingOpen(bool open) override { listener_->setPairingOpen(open); }
    void setOnConnection(TransportListener::ConnectionHandler handler) override {
        listener_->setOnConnection(std::move(handler));
    }
    void setOnFailure(TransportListener::FailureHandler handler) override {
        listener_->setOnFailure(std::move(handler));
    }
    const std::shared_ptr<LANListener>& listener() const { return listener_; }

private:
    std::shared_ptr<LANListener> listener_;
};

} // namespace kestrune
