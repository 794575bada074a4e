/*
 * Lets a user answer pairing requests, and open pairing, by typing in a terminal. watch() feeds
 * bytes to received(), which cuts them into lines; line() answers the open question or, when there
 * is none, tries to open pairing. show() starts a question and a chain of timed ticks, and
 * decided() stops the chain, prints the outcome and passes the decision on. These steps share
 * question_ and timer_ and belong on the main queue. The object must be held by a shared_ptr,
 * since its callbacks keep weak references.
 */
#include "KestruneHost/App/Qt/TerminalPairing.hpp"

#include "KestruneHost/App/HostModel.hpp"
#include "KestruneHost/App/Qt/PairingPanel.hpp"
#include "KestruneKit/Secure/DeviceIdentity.hpp"
#include "KestruneKit/Support/QueueAssert.hpp"

#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <unistd.h>

namespace kestrune {

namespace {

constexpr auto tickInterval = std::chrono::milliseconds(500);
constexpr const char* answerPrompt = "Type y and press Return to pair, or n not to pair.\n";

// Rounds up, so 89.2 seconds read as 1:30 and 0:00 appears only when no time is left. The clamp
// turns negative time into zero and keeps the cast and the 64-byte buffer within bounds.
std::string pairingOpenText(double secondsLeft) {
    auto seconds = static_cast<long long>(std::ceil(std::clamp(secondsLeft, 0.0, 1e9)));
    char text[64];
    std::snprintf(text, sizeof text, "Pairing open — %lld:%02lld", seconds / 60, seconds % 60);
    return text;
}

std::string lowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

} // namespace

TerminalPairing::TerminalPairing(std::shared_ptr<MainQueue> mainQueue, Write write)
    : mainQueue_(std::move(mainQueue)), write_(std::move(write)) {}

// The notifier has no parent, so it is deleted here; that also ends the connection whose lambda
// holds a plain `this`.
TerminalPairing::~TerminalPairing() {
    if (timer_) mainQueue_->cancel(*timer_);
    delete notifier_;
}

// The returned function keeps the descriptor number but does not own or close it. Short writes are
// continued: if 60 of 100 bytes go out, the next call starts at byte 60.
TerminalPairing::Write TerminalPairing::writer(int fd) {
    return [fd](const std::string& text) {
        // A terminal or pipe that went away must not end the host: SIGPIPE is held over the write and dropped.
        sigset_t pipe, previous;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, &previous);
        size_t at = 0;
        bool broken = false;
        while (at < text.size()) {
            ssize_t written = ::write(fd, text.data() + at, text.size() - at);
            if (written > 0) {
                at += size_t(written);
            } else if (written < 0 && errno == EINTR) {
                continue;
            } else {
                // Errors other than an interruption end the write, and the rest of the text is
                // dropped without a report.
                broken = written < 0 && errno == EPIPE;
                break;
            }
        }
        // The pending signal has to be taken before the mask is restored, or it would be delivered
        // at that moment. If the caller had SIGPIPE blocked already, a pending one may be the
        // caller's and is left alone. The zero timeout makes this a poll that ends once nothing is
        // pending.
        if (broken && !sigismember(&previous, SIGPIPE)) {
            const timespec now{};
            while (sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    };
}

// The first descriptor stays: a later call returns without looking at its argument.
void TerminalPairing::watch(int fd) {
    KESTRUNE_ASSERT_ON(*mainQueue_);
    if (notifier_) return;
    notifier_ = new QSocketNotifier(fd, QSocketNotifier::Read);
    QObject::connect(notifier_, &QSocketNotifier::activated, notifier_, [this, fd] {
        // One read per wake-up: the terminal is shared with the shell, so it is not made non-blocking.
        char bytes[1024];
        ssize_t n = ::read(fd, bytes, sizeof bytes);
        if (n > 0) {
            received(std::string_view(bytes, size_t(n)));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            // At end of input the descriptor stays readable, so an enabled notifier would fire
            // without pause. After EINTR or EAGAIN it stays on and the next wake-up tries again.
            notifier_->setEnabled(false); // the terminal is gone; pairing goes on through the tray
        }
    });
}

// A line may arrive in pieces: "ye" and then "s\n" give one "yes". A line over maxLineLength is
// dropped whole up to its newline, so its beginning is not taken for an answer.
void TerminalPairing::received(std::string_view bytes) {
    KESTRUNE_ASSERT_ON(*mainQueue_);
    for (char c : bytes) {
        if (c == '\n') {
            if (!discardingLine_) line(pending_);
            pending_.clear();
            discardingLine_ = false;
        } else if (pending_.size() < maxLineLength) {
            pending_ += c;
        } else {
            discardingLine_ = true;
        }
    }
}

// The same word depends on the state: "p" accepts while a question is open and opens pairing
// otherwise. A bare Return opens pairing too, but during a question it just repeats the prompt, so
// it cannot accept a device by accident.
void TerminalPairing::line(std::string_view typed) {
    while (!typed.empty() && (typed.back() == '\r' || typed.back() == ' ' || typed.back() == '\t'))
        typed.remove_suffix(1);
    while (!typed.empty() && (typed.front() == ' ' || typed.front() == '\t'))
        typed.remove_prefix(1);
    const std::string answer = lowercase(typed);

    // A decided question stays in question_ until show() replaces it, so a null test alone would
    // not do.
    if (question_ && !question_->resolved()) {
        if (answer == "y" || answer == "yes" || answer == "p" || answer == "pair") {
            question_->pair(true);
            if (!question_->resolved())
                write_("Too soon to be read: check the digits, then answer again.\n" + std::string(answerPrompt));
        } else if (answer == "n" || answer == "no" || answer == "d" || answer == "don't pair") {
            question_->dontPair();
        } else {
            write_(answerPrompt);
        }
        return;
    }
    if (answer.empty() || answer == "p" || answer == "pair") {
        openPairingWindow();
        return;
    }
    write_("Press Return to allow a new iPad to pair.\n");
}

void TerminalPairing::openPairingWindow() {
    auto model = model_.lock();
    if (!model) {
        write_("The host is still starting; press Return again in a moment.\n");
        return;
    }
    // An open window is reported with its remaining time and is not extended.
    if (model->pairingOpen()) {
        write_(pairingOpenText(model->pairingRemaining()) + "\n");
        return;
    }
    // The tray's "Allow a New iPad to Pair…" is disabled in these two cases; say why instead.
    if (model->permissions() && model->permissions()->granted(HostPermission::screenRecording) == false) {
        write_("Screen Recording is off — Kestrune cannot capture.\n");
        return;
    }
    if (model->listenerFailed()) {
        write_("Pairing cannot be opened: " + model->listenerStatus() + "\n");
        return;
    }
    model->openPairingWindow();
    write_(pairingOpenText(model->pairingRemaining()) +
           ": a new iPad can now pair with this computer; its request will be asked here.\n");
}

void TerminalPairing::show(const PairingRequest& request, double timeoutSeconds,
                           std::function<void(PairingDecision)> finish) {
    KESTRUNE_ASSERT_ON(*mainQueue_);
    if (timer_) mainQueue_->cancel(*timer_);
    timer_.reset();
    warnedLate_ = false;
    std::weak_ptr<TerminalPairing> weak = weak_from_this();
    // The question belongs to this object, so a strong reference in its callback would keep both
    // alive for good. If this object is gone when the decision comes, `finish` still gets it.
    question_ =
        std::make_unique<PairingQuestion>(timeoutSeconds, [weak, finish = std::move(finish)](PairingDecision d) {
            if (auto self = weak.lock())
                self->decided(d, finish);
            else
                finish(d);
        });
    question_->open();
    auto left = question_->tick();
    if (!left) return;
    write_(questionText(request, *left));
    scheduleTick();
}

void TerminalPairing::scheduleTick() {
    std::weak_ptr<TerminalPairing> weak = weak_from_this();
    // Posts a single tick, and tick() posts the next one. The id is kept so that decided(), show()
    // and the destructor can cancel it.
    timer_ = mainQueue_->postAfter(tickInterval, [weak] {
        if (auto self = weak.lock()) self->tick();
    });
}

void TerminalPairing::tick() {
    KESTRUNE_ASSERT_ON(*mainQueue_);
    // This timer has just fired, so its id must not be left for a later cancel.
    timer_.reset();
    if (!question_) return;
    auto left = question_->tick();
    if (!left) return;
    // The panel's countdown turns to the warning colour here; the terminal says it once.
    if (!warnedLate_ && std::ceil(*left) <= 29) {
        // Whole seconds are compared, rounded up: 29.4 counts as 30 and stays quiet, 28.9 counts
        // as 29 and warns. show() resets the flag for the next question.
        warnedLate_ = true;
        write_(PairingPanel::countdownText(*left).toStdString() + "\n");
    }
    scheduleTick();
}

void TerminalPairing::decided(PairingDecision decision, const std::function<void(PairingDecision)>& finish) {
    KESTRUNE_ASSERT_ON(*mainQueue_);
    if (timer_) mainQueue_->cancel(*timer_);
    timer_.reset();
    switch (decision) {
    case PairingDecision::accepted:
        write_("Pairing accepted.\n");
        break;
    case PairingDecision::declined:
        write_("Pairing declined.\n");
        break;
    case PairingDecision::timedOut:
        write_("No answer before the pairing window closed: the iPad was refused.\n");
        break;
    // Nothing is printed for this outcome, but `finish` still receives it.
    case PairingDecision::busy:
        break;
    }
    // Comes last, when the timer is cancelled and the outcome printed, so the receiver's own work
    // follows a finished question.
    finish(decision);
}

// "123456" becomes "123 456"; a code of another length is returned as it is.
std::string TerminalPairing::groupedCode(const std::string& code) {
    return code.size() == 6 ? code.substr(0, 3) + " " + code.substr(3) : code;
}

std::string TerminalPairing::questionText(const PairingRequest& request, double secondsLeft) {
    // The name goes through the panel's rule, which also takes out every control character: a name cannot
    // drive the terminal.
    return "\nPair “" + PairingPanel::displayName(request.clientName) + "”?\n" + "    " +
           groupedCode(request.shortAuthenticationString) + "\n" + "Check that the iPad is showing these digits.\n" +
           "iPad fingerprint  " + DeviceIdentity::formatted(request.fingerprint) + "\n" +
           PairingPanel::countdownText(secondsLeft).toStdString() + "\n" + answerPrompt;
}

} // namespace kestrune
