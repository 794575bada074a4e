// Pairing from the terminal: Return opens the pairing window of a real host model, and a tablet's request is
// asked and answered with the pairing panel's rules, on virtual time.
#include "KestruneHost/App/Qt/TerminalPairing.hpp"
#include "App/HostModelFixture.hpp"
#include "KestruneHost/App/Qt/PairingPanel.hpp"
#include "KestruneKit/Secure/DeviceIdentity.hpp"
#include "Qt/QtTestApplication.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

using namespace kestrune;
using namespace kestrune::testing;

namespace {

PairingRequest request(std::string name = "Ana's iPad") {
    PairingRequest r;
    r.shortAuthenticationString = "123456";
    r.clientName = std::move(name);
    r.fingerprint = "ABCDEFGHJKMNP";
    return r;
}

// Drives a TerminalPairing with typed text through received() and collects what it writes. ask()
// puts a question directly, without a host model; launchWithTerminal() is for tests in which
// Return has to reach a real model.
class TerminalPairingTest : public HostModelFixture {
protected:
    void SetUp() override {
        qtTestApplication();
        HostModelFixture::SetUp();
        // Built on the fixture's queue, so its timers move only when a test advances virtual time.
        terminal = std::make_shared<TerminalPairing>(queue, [this](const std::string& text) { shown += text; });
    }
    void TearDown() override {
        terminal.reset();
        HostModelFixture::TearDown();
    }
    // The host as run-host starts it: the terminal in the panel's place.
    void launchWithTerminal() {
        // The terminal goes in as the model's pairing panel before the model is created, and
        // learns of the model only after the start has run to idle. A Return before setModel()
        // gets the "still starting" answer.
        auto d = dependencies();
        d.pairingPanel = terminal;
        model = HostModel::create(d);
        model->start();
        queue->runUntilIdle();
        terminal->setModel(model);
    }
    void ask(double timeout = 120) {
        terminal->show(request(), timeout, [this](PairingDecision d) { decisions.push_back(d); });
    }
    // Converts seconds to nanoseconds for the queue, so 0.5 advances it by 500,000,000 ns without
    // any real waiting.
    void wait(double seconds) { queue->advance(std::chrono::nanoseconds(MonotonicClock::nanoseconds(seconds))); }
    // Returns the text written since the last call and empties the buffer, so each check sees only
    // new output.
    std::string take() { return std::exchange(shown, {}); }

    std::shared_ptr<TerminalPairing> terminal;
    std::string shown;
    std::vector<PairingDecision> decisions;
};

} // namespace

TEST_F(TerminalPairingTest, ReturnOpensThePairingWindowAndSaysHowLongItStaysOpen) {
    launchWithTerminal();
    const size_t mark = logMark();
    terminal->received("\n");
    EXPECT_TRUE(model->pairingOpen());
    EXPECT_TRUE(contains(logSince(mark), "host: pairing window open for 180 s"));
    EXPECT_EQ(take(),
              "Pairing open — 3:00: a new iPad can now pair with this computer; its request will be asked here.\n");
    // Of 180 s, 149.8 s are left, which is shown as 2:30: part of a second counts as a whole one.
    wait(30.2);
    terminal->received("\n");
    EXPECT_EQ(take(), "Pairing open — 2:30\n");
    const auto lines = logSince(mark);
    // The second Return only reports the time left. A second log line would mean that the window
    // had been opened again for another 180 s.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "host: pairing window open for 180 s"), 1);
}

TEST_F(TerminalPairingTest, ReturnSaysWhyPairingCannotOpenWhereTheMenuWouldDisableIt) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string expected;
    };
    const Case cases[] = {
        {"the host is not started yet", [] {}, "The host is still starting; press Return again in a moment.\n"},
        {"screen recording denied",
         [this] {
             probe->grants.screenRecording = false;
             launchWithTerminal();
         },
         "Screen Recording is off — Kestrune cannot capture.\n"},
        {"the listener failed",
         [this] {
             nextStartError = std::make_exception_ptr(TransportError::failed("Address already in use"));
             launchWithTerminal();
         },
         "Pairing cannot be opened: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so each starts without a model, with a terminal that knows
        // none, and with the grants given back that an earlier case took away. Otherwise the first
        // case would not be "not started yet" by its own doing.
        model.reset();
        terminal = std::make_shared<TerminalPairing>(queue, [this](const std::string& text) { shown += text; });
        probe->grants = {true, true, true};
        shown.clear();
        c.arrange();
        terminal->received("\n");
        // Only the beginning is compared, because the reason that follows "Pairing cannot be
        // opened: " is left open here.
        EXPECT_EQ(take().substr(0, c.expected.size()), c.expected);
        // The first case never launches, so it has no model to ask.
        if (model) {
            EXPECT_FALSE(model->pairingOpen());
        }
    }
}

TEST_F(TerminalPairingTest, TheQuestionShowsWhatThePanelShows) {
    // A name cannot drive the terminal: escape sequences and other control characters are taken out.
    terminal->show(request("Ana's\x1b[2J iPad\x07\u202E"), 95.2, [](PairingDecision) {});
    EXPECT_EQ(take(), "\nPair “Ana's[2J iPad”?\n"
                      "    123 456\n"
                      "Check that the iPad is showing these digits.\n"
                      "iPad fingerprint  " +
                          DeviceIdentity::formatted("ABCDEFGHJKMNP") +
                          "\n"
                          "Pairing closes in 1:36\n"
                          "Type y and press Return to pair, or n not to pair.\n");
    EXPECT_TRUE(terminal->isOpen());
    // Six digits are split as 123 456, while a code of another length comes back unchanged.
    EXPECT_EQ(TerminalPairing::groupedCode("12345"), "12345");
}

TEST_F(TerminalPairingTest, EachAnswerReportsItsDecisionOnceAndLaterLinesChangeNothing) {
    struct Case {
        const char* typed;
        PairingDecision expected;
        const char* said;
    };
    const Case cases[] = {
        {"y\n", PairingDecision::accepted, "Pairing accepted.\n"},
        {"  Yes \r\n", PairingDecision::accepted, "Pairing accepted.\n"},
        {"pair\n", PairingDecision::accepted, "Pairing accepted.\n"},
        {"n\n", PairingDecision::declined, "Pairing declined.\n"},
        {"No\n", PairingDecision::declined, "Pairing declined.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        decisions.clear();
        ask();
        take();
        // Gets past the first 0.4 s, in which an accepting answer would be ignored.
        wait(0.5);
        terminal->received(c.typed);
        EXPECT_EQ(decisions, std::vector<PairingDecision>{c.expected});
        EXPECT_EQ(take(), c.said);
        EXPECT_FALSE(terminal->isOpen());
        terminal->received("y\nn\n");
        // Runs past the question's 120 s deadline. A timer still alive after the answer would add
        // a timedOut decision and make the count 2.
        wait(200);
        EXPECT_EQ(decisions.size(), 1u);
    }
}

TEST_F(TerminalPairingTest, PairTypedWithinTheFirstFourTenthsIsIgnoredButDontPairIsNot) {
    ask();
    take();
    // Only 0.2 s have passed, and time stands still for the rest of the test. The later "n"
    // therefore arrives within the 0.4 s too and still counts, because the delay guards only
    // against accepting by mistake.
    wait(0.2);
    size_t mark = logMark();
    terminal->received("y\n");
    EXPECT_TRUE(decisions.empty());
    EXPECT_TRUE(terminal->isOpen());
    EXPECT_EQ(logSince(mark), std::vector<std::string>{"host: ignoring Return within 0.4 s of the panel appearing"});
    EXPECT_EQ(take(), "Too soon to be read: check the digits, then answer again.\n"
                      "Type y and press Return to pair, or n not to pair.\n");
    terminal->received("maybe\n");
    EXPECT_EQ(take(), "Type y and press Return to pair, or n not to pair.\n");
    // Input can arrive in pieces. The letter is kept until its newline comes, and only then is the
    // line taken as an answer.
    terminal->received("n");
    EXPECT_TRUE(decisions.empty()); // not a line yet
    terminal->received("\n");
    EXPECT_EQ(decisions, std::vector<PairingDecision>{PairingDecision::declined});
}

TEST_F(TerminalPairingTest, NoAnswerTimesOutAtTheDeadlineWithThePanelsLogLine) {
    ask(60);
    take();
    wait(31.2);
    EXPECT_EQ(take(), "Pairing closes in 0:29\n"); // once, where the panel turns to the warning colour
    size_t mark = logMark();
    // 31.2 and 28.8 add up to the 60 s of the question, so this lands exactly on the deadline and
    // the time-out must already have happened.
    wait(28.8);
    EXPECT_EQ(decisions, std::vector<PairingDecision>{PairingDecision::timedOut});
    EXPECT_EQ(logSince(mark), std::vector<std::string>{"host: pairing window expired with the panel open — refusing"});
    EXPECT_EQ(take(), "No answer before the pairing window closed: the iPad was refused.\n");
    EXPECT_FALSE(terminal->isOpen());
    terminal->received("y\n");
    EXPECT_EQ(decisions.size(), 1u);
}

TEST_F(TerminalPairingTest, AnOverlongLineIsNoCommand) {
    launchWithTerminal();
    // Made of spaces, so a line cut short or trimmed would look like a bare Return and open
    // pairing. It has to be dropped whole, with its newline, and the next Return must work again.
    terminal->received(std::string(TerminalPairing::maxLineLength + 10, ' ') + "\n");
    EXPECT_FALSE(model->pairingOpen());
    EXPECT_EQ(take(), "");
    terminal->received("\n");
    EXPECT_TRUE(model->pairingOpen());
}

TEST_F(TerminalPairingTest, WritingToAReaderThatWentAwayDoesNotEndTheHost) {
    // Once the read end is closed, writing to the other end raises SIGPIPE, which by default ends
    // the process. The writer has to keep that from happening.
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    TerminalPairing::writer(fds[1])("Pairing accepted.\n"); // SIGPIPE would end this test program
    ::close(fds[1]);
    // Getting here is the result: the write returned and the process is still running.
    SUCCEED();
}
