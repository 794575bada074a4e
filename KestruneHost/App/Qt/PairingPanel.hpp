#pragma once

#include "KestruneHost/App/HostSeams.hpp"
#include "KestruneHost/App/PairingQuestion.hpp"

#include <QFont>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>

class QLabel;
class QPushButton;
class QTimer;

namespace kestrune {

// The floating window that asks the user to compare a new iPad's six digits. Reports exactly one decision:
// accepted (Pair, or Return from 0.4 s after the panel was made), declined (Don't Pair, Escape, the close box)
// or timedOut (the deadline). Deadlines are on the monotonic clock. Main thread only.
class PairingPanel : public QWidget {
public:
    static constexpr double returnGuardSeconds = PairingQuestion::returnGuardSeconds;

    // The code as the panel draws it: monospaced 44 pt medium, with `kern` extra points after the character at
    // `kernIndex` (the third of six; none for other lengths).
    struct CodeText {
        QString text;
        QFont font;
        int kernIndex = -1;
        double kern = 0;
    };

    PairingPanel(const PairingRequest& request, double timeoutSeconds, std::function<void(PairingDecision)> finish);
    ~PairingPanel() override;

    // Centres, shows the first countdown, starts the 0.5 s timer, sets isOpen and brings the panel up; a panel
    // with no time left resolves timedOut here and never appears.
    void present();
    void tick();
    // The Pair button (fromKey false) or Return (fromKey true).
    void pair(bool fromKey);
    void dontPair();

    static bool isOpen();
    static QString displayName(const QString& name);
    static std::string displayName(const std::string& name);
    static CodeText codeText(const QString& code);
    // "Pairing closes in %d:%02d" for the seconds left, rounded up.
    static QString countdownText(double secondsLeft);

    // For the user and for tests: what the panel shows.
    QLabel* titleLabel() const { return title_; }
    QLabel* countdownLabel() const { return countdown_; }
    QLabel* fingerprintLabel() const { return fingerprint_; }
    QPushButton* pairButton() const { return pairButton_; }
    QPushButton* dontPairButton() const { return dontPairButton_; }
    bool resolved() const { return question_.resolved(); }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void resolve(PairingDecision decision, const std::function<void(PairingDecision)>& finish);

    PairingQuestion question_;
    QLabel* title_;
    QLabel* countdown_;
    QLabel* fingerprint_;
    QPushButton* pairButton_;
    QPushButton* dontPairButton_;
    QTimer* timer_ = nullptr;
};

// The host model's pairing-panel seam over PairingPanel; each panel deletes itself once it has reported.
class QtPairingPanelPresenter final : public PairingPanelPresenter {
public:
    bool isOpen() const override { return PairingPanel::isOpen(); }
    void show(const PairingRequest& request, double timeoutSeconds,
              std::function<void(PairingDecision)> finish) override;
};

} // namespace kestrune
