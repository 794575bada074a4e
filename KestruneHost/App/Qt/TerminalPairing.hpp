#pragma once

#include "KestruneHost/App/HostSeams.hpp"
#include "KestruneHost/App/PairingQuestion.hpp"
#include "KestruneKit/Support/MainQueue.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class QSocketNotifier;

namespace kestrune {

class HostModel;

// Pairing from the terminal the host was started from, for a desktop nobody sees (the private one that
// scripts/run-host makes): Return opens the pairing window as the tray's "Allow a New iPad to Pair…" does, and a
// tablet's request is asked there as the pairing panel asks it (name, six digits, fingerprint, time left), with
// the panel's decision rules (PairingQuestion): "y" is Pair after the 0.4 s guard, "n" is Don't Pair. Takes the
// pairing panel's place in the host model. Main thread only.
class TerminalPairing final : public PairingPanelPresenter, public std::enable_shared_from_this<TerminalPairing> {
public:
    using Write = std::function<void(const std::string& text)>;

    // Longer lines are not commands; what is typed past this is dropped until the line ends.
    static constexpr size_t maxLineLength = 256;

    TerminalPairing(std::shared_ptr<MainQueue> mainQueue, Write write);
    ~TerminalPairing() override;
    TerminalPairing(const TerminalPairing&) = delete;
    TerminalPairing& operator=(const TerminalPairing&) = delete;

    // Writes to a file descriptor (the terminal); a reader that went away costs nothing.
    static Write writer(int fd);

    // The model whose pairing window Return opens; until then Return only says the host is starting.
    void setModel(std::weak_ptr<HostModel> model) { model_ = std::move(model); }
    // Reads `fd` on the Qt event loop until it ends, handing what is typed to received().
    void watch(int fd);
    // What was typed; each complete line is one command or answer.
    void received(std::string_view bytes);

    bool isOpen() const override { return PairingQuestion::isOpen(); }
    void show(const PairingRequest& request, double timeoutSeconds,
              std::function<void(PairingDecision)> finish) override;

    // The question as the terminal shows it.
    static std::string questionText(const PairingRequest& request, double secondsLeft);
    // The digits in two groups of three, as the panel sets them ("123 456"); other lengths unchanged.
    static std::string groupedCode(const std::string& code);

private:
    void line(std::string_view text);
    void openPairingWindow();
    void scheduleTick();
    void tick();
    void decided(PairingDecision decision, const std::function<void(PairingDecision)>& finish);

    const std::shared_ptr<MainQueue> mainQueue_;
    const Write write_;
    std::weak_ptr<HostModel> model_;
    std::string pending_;
    bool discardingLine_ = false;
    std::unique_ptr<PairingQuestion> question_;
    std::optional<MainQueue::TimerId> timer_;
    bool warnedLate_ = false;
    QSocketNotifier* notifier_ = nullptr;
};

} // namespace kestrune
