// The host model's start-up, listener lifecycle, pairing window and state, on virtual time with a fake listener.
#include "App/HostModelFixture.hpp"
#include "KestruneKit/Secure/FilePairingStore.hpp"
#include "KestruneKit/Secure/SecretServiceIdentityStore.hpp"
#include "KestruneKit/Secure/SecureSessionError.hpp"
#include "KestruneKit/Support/Environment.hpp"
#include "TestSupport/TemporaryFolder.hpp"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace kestrune;
using namespace kestrune::testing;
using namespace std::chrono_literals;

namespace {

// Adds nothing to the fixture but the suite's name. GoogleTest builds a new fixture object for
// each test, so the listeners, notification count and settings left by one test do not reach the
// next.
class HostModelTest : public HostModelFixture {};

// Replaces one variable and passes the other names through to the real process environment. The
// caller owns the returned object, and the tests hold it in a unique_ptr until they end, so the
// override is still in force while the host launches. The lambda keeps the bare pointer, so the
// value must outlive it, as a string literal does.
ScopedEnvironment* insecure(const char* value) {
    return new ScopedEnvironment([value](const std::string& name) -> std::optional<std::string> {
        if (name == "KESTRUNEKIT_INSECURE") return value;
        // Everything else as the process has it: the host log's folder among them.
        if (const char* real = std::getenv(name.c_str())) return std::string(real);
        // An empty optional means the variable is unset, which is different from set to an empty
        // string.
        return std::nullopt;
    });
}

} // namespace

// The refusal has to come before anything else. The checks below look for traces of a start that
// went too far: a listener, a callback, polling or a queued task.
TEST_F(HostModelTest, RefusesToStartWhenTheInsecureVariableIsOne) {
    size_t mark = logMark();
    std::unique_ptr<ScopedEnvironment> environment(insecure("1"));
    launch();
    EXPECT_TRUE(model->refusedToStart());
    EXPECT_EQ(model->listenerStatus(), "Refusing to start: KESTRUNEKIT_INSECURE is set in this environment");
    EXPECT_EQ(model->state(), HostState::failed);
    // The whole log is compared, so the refusal is the single line written; not even "host:
    // launching" comes before it.
    EXPECT_EQ(logSince(mark),
              std::vector<std::string>{"host: Refusing to start: KESTRUNEKIT_INSECURE is set in this environment"});
    EXPECT_TRUE(listeners.empty());
    // None of the three monitors may have been given a callback, or a later wake, network change
    // or display change would reach a host that refused to run.
    EXPECT_FALSE(wake->onWake || path->onUpdate || displays->changed);
    EXPECT_FALSE(model->permissions()->isPolling());
    EXPECT_EQ(queue->pendingCount(), 0u);
}

// Only the value "1" is tried as a refusal above; here "yes" lets the host start in full. The test
// also follows a normal launch from loading the identity to the listener's ready report.
TEST_F(HostModelTest, AnyOtherInsecureValueStartsAndTheListenerReadyEndsStartUp) {
    size_t mark = logMark();
    std::unique_ptr<ScopedEnvironment> environment(insecure("yes"));
    // An empty computer name must not be advertised as it is: the advertisement checked below
    // carries "this computer" in its place.
    computerName = "";
    launch();
    ASSERT_EQ(listeners.size(), 1u);
    std::string fingerprint = model->identity()->fingerprint();
    EXPECT_EQ(model->hostFingerprint(), fingerprint);
    EXPECT_EQ(advertisements.at(0), LANListener::Advertisement("this computer", fingerprint, false));
    // This is the port the model asked for. The status below shows 40000 instead, because it
    // reports the port the fake listener says it got.
    EXPECT_EQ(listenerPorts.at(0), 52735);
    EXPECT_EQ(model->listenerStatus(), "Listening on port 40000");
    EXPECT_FALSE(model->listenerFailed());
    EXPECT_EQ(model->state(), HostState::idle);
    EXPECT_EQ(logSince(mark),
              (std::vector<std::string>{"host: launching",
                                        "host: identity loaded, fingerprint " + DeviceIdentity::formatted(fingerprint),
                                        "host: Listening on port 40000"}));
    EXPECT_TRUE(model->permissions()->isPolling());
    // Loading the identity, starting the listener and its ready report together give one
    // notification, not one per step.
    EXPECT_EQ(notifications, 1);
}

// Covers how stored numbers become usable ones. The window falls back to 180 when unset, zero or
// negative, and is otherwise held between 30 and 600: 1 becomes 30 and 900 becomes 600. The port
// is not clamped: outside 1 to 65535 it falls back to 52735. A plain cast to 16 bits would have
// turned 70000 into 4464.
TEST_F(HostModelTest, StoredReadingsForTheWindowAndPort) {
    struct Case {
        const char* name;
        std::optional<Json> window, port;
        double expectedWindow;
        uint16_t expectedPort;
    };
    const Case cases[] = {
        {"unset", {}, {}, 180, 52735},
        {"zero", Json(0), Json(0), 180, 52735},
        {"negative", Json(-5), Json(-1), 180, 52735},
        {"one", Json(1), Json(1), 30, 1},
        {"small", Json(30), Json(8080), 30, 8080},
        {"in range", Json(45), Json(65535), 45, 65535},
        {"above", Json(900), Json(70000), 600, 52735},
        {"huge", Json(INT64_MAX), Json(INT64_MAX), 600, 52735},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new store per row keeps "unset" truly unset and stops a value from an earlier row
        // showing through.
        defaults = std::make_shared<FakeSettingsStore>();
        if (c.window) defaults->set("pairingWindowSeconds", *c.window);
        if (c.port) defaults->set("port", *c.port);
        // The launch below appends to this list, so without clearing it at(0) would still be the
        // port of the first row.
        listenerPorts.clear();
        launch();
        // Of the four gate settings, just the window follows the stored value; the other three are
        // the same in all rows.
        EXPECT_EQ(model->gate()->configuration(), (PairingGate::Configuration{c.expectedWindow, 1, 5, 60}));
        EXPECT_EQ(listenerPorts.at(0), c.expectedPort);
        // The handshake must be able to outlast the pairing window, so its limit is the clamped
        // window plus 20 seconds: 200 s for the default, 50 s for the stored value 1 and 620 s for
        // the huge one.
        EXPECT_EQ(model->handshakeTimeout(), std::chrono::seconds(static_cast<int64_t>(c.expectedWindow) + 20));
    }
}

// Without an identity there is nothing to listen with, so this failure differs from a failed
// listener start, which a wake or a returning network does retry.
TEST_F(HostModelTest, AKeychainRefusalIsFinalAndAWakeThenDoesNothing) {
    keychainRefuses = true;
    launch();
    EXPECT_TRUE(model->listenerFailed());
    EXPECT_EQ(model->listenerStatus(),
              "No device identity — the desktop's keyring is locked: unlock it, then restart Kestrune Host");
    EXPECT_EQ(model->state(), HostState::failed);
    EXPECT_TRUE(listeners.empty());
    size_t mark = logMark();
    wake->wake();
    // Going from false to true is the change that restarts a listener that is down in the later
    // test, so sending just true would prove less here.
    path->update(false);
    path->update(true);
    queue->runUntilIdle();
    EXPECT_TRUE(logSince(mark).empty());
    EXPECT_TRUE(listeners.empty());
}

// A broken store costs persistence but not the host: the listener still starts, and pairing works
// for this run.
TEST_F(HostModelTest, APairingStoreThatCannotOpenIsReplacedInMemory) {
    pairingStoreFails = true;
    size_t mark = logMark();
    launch();
    EXPECT_TRUE(
        contains(logSince(mark), "host: could not open the pairing store (no data folder); pairings will not persist"));
    ASSERT_NE(model->pairings(), nullptr);
    // The model must have put its own store in place, not fallen back on the fixture's.
    EXPECT_NE(model->pairings(), pairings);
    EXPECT_EQ(listeners.size(), 1u);
    // The stand-in keeps what this run pairs, and only in memory.
    DeviceIdentity tablet{X25519PrivateKey::generate()};
    model->pairings()->save(PairingRecord(tablet.publicKey(), "Anna's iPad", WallDate::now(), WallDate::now()));
    // Stops the test here if the record is missing, since the next line dereferences it.
    ASSERT_TRUE(model->pairings()->record(tablet.publicKey()));
    EXPECT_EQ(model->pairings()->record(tablet.publicKey())->name, "Anna's iPad");
    // The record must not have leaked into the store that the model was unable to open.
    EXPECT_TRUE(pairings->allRecords().empty());
}

// With no descriptor left when the host starts, the real pairings file cannot be read; once one is free again the
// paired tablet is known, without a restart.
TEST_F(HostModelTest, APairingsFileThatCouldNotBeOpenedAtStartIsOpenedAtItsNextUse) {
    // The folder is declared first so that it outlives the other locals that use the file inside
    // it.
    TemporaryFolder folder("pairings-reopen");
    const auto file = folder.path() / "pairings.json";
    DeviceIdentity tablet{X25519PrivateKey::generate()};
    const PairingRecord record(tablet.publicKey(), "Anna's iPad", WallDate::now(), WallDate::now());
    // The temporary store writes the record and is gone at the end of the statement, so what is
    // read later comes from the file and not from shared memory.
    FilePairingStore(file).save(record);
    // Once with descriptors to spare, so that the sanitizers' first look at the error type needs none later.
    EXPECT_THROW(FilePairingStore{folder.path()}, FilePairingStore::Error);
    hostLog("host: the log file is open before the descriptors run out");
    hostLogFlush();

    // The first opening runs with no descriptor left, as in a process that has run out of them; later ones do not.
    int openings = 0;
    auto d = dependencies();
    // The counter is captured by reference, so copies of this function made when the dependencies
    // are copied still count together. Call one runs into the descriptor limit; call two takes the
    // early return and opens the file normally.
    d.openPairingStore = [file, &openings]() -> std::shared_ptr<PairingStore> {
        if (openings++ > 0) return std::make_shared<FilePairingStore>(file);
        std::make_shared<FilePairingStore>(file).reset(); // the sanitizers' first look, with descriptors to spare
        rlimit saved{};
        getrlimit(RLIMIT_NOFILE, &saved);
        rlimit low = saved;
        // Lowering the soft limit keeps the loop below short even where the process is allowed a
        // very large number of descriptors. Just the soft limit changes, because a lowered hard
        // limit could not be raised again without privileges.
        low.rlim_cur = 256;
        setrlimit(RLIMIT_NOFILE, &low);
        std::vector<int> held;
        // Takes descriptors until open fails. The failing result is not stored, so the list holds
        // valid descriptors alone and all of them can be closed.
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            held.push_back(fd);
        // The error is kept instead of leaving at once, because the descriptors must be closed and
        // the limit restored first. Otherwise the model's handling of the error, and the rest of
        // the test process, would run with none free.
        std::exception_ptr failure;
        std::shared_ptr<PairingStore> store;
        try {
            store = std::make_shared<FilePairingStore>(file);
        } catch (const FilePairingStore::Error&) {
            failure = std::current_exception();
        }
        for (int fd : held)
            ::close(fd);
        setrlimit(RLIMIT_NOFILE, &saved);
        if (failure) std::rethrow_exception(failure);
        return store;
    };
    model = HostModel::create(d);
    size_t mark = logMark();
    model->start();
    queue->runUntilIdle();
    // The next connection asks the store first: the file opens then.
    EXPECT_TRUE(contains(logSince(mark), "host: could not open the pairing store (FilePairingStore.Error.readFailed " +
                                             std::string(std::strerror(EMFILE)) +
                                             "); trying again when it is next needed"));
    // This call makes the second opening. The mark was taken before the start, so the log checks
    // on both sides of it see the failure and the recovery.
    EXPECT_EQ(model->pairings()->allRecords(), std::vector<PairingRecord>{record});
    EXPECT_TRUE(model->pairings()->isPaired(tablet.publicKey()));
    EXPECT_TRUE(contains(logSince(mark), "host: opened the pairing store after 1 failed attempt(s)"));
}

// Follows a missing permission from the explanation at launch, through its dismissal, to the grant
// being noticed by polling.
TEST_F(HostModelTest, DeniedScreenRecordingIsExplainedAtStartAndShownAsFailed) {
    probe->grants.screenRecording = false;
    size_t mark = logMark();
    launch();
    EXPECT_TRUE(contains(logSince(mark), "host: no Screen Recording permission yet, explaining before asking"));
    ASSERT_EQ(explainer->resolutions.size(), 1u);
    EXPECT_EQ(model->state(), HostState::failed);
    int before = notifications;
    // Runs the callback the explainer was handed, as if the explanation had been dismissed. The
    // permission is still denied at this point, yet the model must notify once.
    explainer->resolutions[0]();
    EXPECT_EQ(notifications, before + 1);

    // The monitor's polling notices the grant and the model follows.
    probe->grants.screenRecording = true;
    // One second of virtual time is enough for a poll to see the new grant. It adds exactly one
    // notification, and the state leaves failed without a restart.
    queue->advance(1s);
    EXPECT_EQ(notifications, before + 2);
    EXPECT_EQ(model->state(), HostState::idle);
    // With no entry at all the permission does not count as denied.
    model->permissions()->state.clear();
    EXPECT_EQ(model->state(), HostState::idle);
}

// The wait doubles with each stop, 1, 2, 4, 8, 16, and is then capped: the sixth would be 32 but
// stays at 30, as does the seventh. A successful restart alone does not reset it, since the delays
// keep growing although a new listener came up each time.
TEST_F(HostModelTest, ListenerStopsBackOffOneTwoFourEightSixteenThirtyThirty) {
    launch();
    const int64_t delays[] = {1, 2, 4, 8, 16, 30, 30};
    for (int64_t delay : delays) {
        SCOPED_TRACE(delay);
        size_t count = listeners.size();
        size_t mark = logMark();
        listeners.back()->die(TransportError::failed("Network is down"));
        // Lets the model handle the failure without moving the clock, so the status can be read
        // while the retry is still ahead.
        queue->runUntilIdle();
        EXPECT_TRUE(model->listenerFailed());
        EXPECT_EQ(model->listenerStatus(), std::string("Listener stopped: ") +
                                               TransportError::failed("Network is down").what() + ". Retrying in " +
                                               std::to_string(delay) + " s…");
        EXPECT_EQ(model->state(), HostState::failed);
        // Checks the delay from both sides. For 4 s, nothing may have started after 3.999 s, and
        // the last millisecond must bring the new listener.
        queue->advance(std::chrono::seconds(delay) - 1ms);
        EXPECT_EQ(listeners.size(), count);
        queue->advance(1ms);
        EXPECT_EQ(listeners.size(), count + 1);
        auto lines = logSince(mark);
        // No virtual time passes between a listener's start and its death here, so its lifetime is
        // logged as 0 s and falls short of the minute that resets the delay.
        EXPECT_TRUE(lines.at(0).starts_with("host: listener died after 0 s — ")) << lines.at(0);
        EXPECT_TRUE(contains(lines, "host: retrying the listener"));
        // The model must also stop the listener that died, and do so once, before leaving it
        // behind.
        EXPECT_EQ(listeners[count - 1]->stops, 1);
    }

    // A listener that served a minute (monotonic time) resets the back-off.
    queue->advance(61s);
    size_t mark = logMark();
    listeners.back()->die(TransportError::cancelled());
    queue->runUntilIdle();
    EXPECT_TRUE(logSince(mark).at(0).starts_with("host: listener died after 61 s — "));
    EXPECT_TRUE(model->listenerStatus().ends_with(". Retrying in 1 s…"));
}

// A listener that never started is not put on the timed back-off; it waits for an outside event.
// The rest checks that late reports, repeated path updates and old timers cannot disturb the
// listener now in use.
TEST_F(HostModelTest, AStartFailureWaitsForAWakeOrTheNetworkAndReplacedListenersAreIgnored) {
    nextStartError = std::make_exception_ptr(TransportError::failed("Address already in use"));
    launch();
    EXPECT_EQ(model->listenerStatus(),
              std::string("Listener failed: ") + TransportError::failed("Address already in use").what());
    EXPECT_TRUE(model->listenerFailed());
    // Ten times the longest back-off passes without a second attempt, so no retry was scheduled.
    queue->advance(300s);
    EXPECT_EQ(listeners.size(), 1u);

    size_t mark = logMark();
    wake->wake();
    queue->runUntilIdle();
    EXPECT_EQ(logSince(mark).at(0), "host: woke from sleep, listener is down — restarting");
    // Asserted, not just expected, because the test goes on to index the second listener.
    ASSERT_EQ(listeners.size(), 2u);
    EXPECT_EQ(model->listenerStatus(), "Listening on port 40000");

    // The replaced listener's report changes nothing.
    std::string status = model->listenerStatus();
    // Calls the old listener's callback directly, as a report arriving late would. Were it
    // accepted, the working listener would be shown as failed and the flap count would rise.
    listeners[0]->onFailure(std::make_exception_ptr(TransportError::cancelled()));
    queue->runUntilIdle();
    EXPECT_EQ(model->listenerStatus(), status);
    EXPECT_EQ(model->listenerFlaps(), 0);

    // A path that stays satisfied checks nothing; unsatisfied then satisfied checks once.
    mark = logMark();
    path->update(true);
    path->update(true);
    queue->runUntilIdle();
    EXPECT_TRUE(logSince(mark).empty());
    path->update(false);
    path->update(true);
    path->update(true);
    queue->runUntilIdle();
    // The exact comparison also shows that the second true in a row adds no further line.
    EXPECT_EQ(logSince(mark), std::vector<std::string>{"host: network came back, listener still ready on port 40000"});

    // The network returning while the listener is down restarts it at once and resets the back-off.
    listeners[1]->die(TransportError::cancelled());
    listeners[1]->die(TransportError::cancelled());
    queue->runUntilIdle();
    EXPECT_EQ(model->listenerFlaps(), 2);
    path->update(false);
    path->update(true);
    queue->runUntilIdle();
    // The count returns to 0, so the next stop would start again from the shortest delay.
    EXPECT_EQ(model->listenerFlaps(), 0);
    EXPECT_EQ(listeners.size(), 3u);
    EXPECT_TRUE(contains(logSince(mark), "host: network came back, listener is down — restarting"));
    queue->advance(60s); // the cancelled delayed restart never runs
    EXPECT_EQ(listeners.size(), 3u);
}

// Follows one window through its full 180 s, then closes a second one by hand.
TEST_F(HostModelTest, PairingWindowOpensCountsDownAndClosesWithItsLogLines) {
    launch();
    size_t mark = logMark();
    int before = notifications;
    model->openPairingWindow();
    EXPECT_TRUE(model->pairingOpen());
    EXPECT_DOUBLE_EQ(model->pairingRemaining(), 180);
    EXPECT_EQ(model->state(), HostState::pairing);
    // The list records each call, not just the latest value. It must still hold only true and
    // false after the window has run out, so the countdown steps do not tell the listener
    // anything.
    EXPECT_EQ(listeners[0]->pairingOpenCalls, std::vector<bool>{true});
    EXPECT_EQ(notifications, before + 1);

    queue->advance(500ms);
    EXPECT_DOUBLE_EQ(model->pairingRemaining(), 179.5);
    // The countdown step notifies as well, so that a displayed remaining time can follow it.
    EXPECT_EQ(notifications, before + 2);
    // Brings the total to 179.5 s, when the window must still be open; the next half second
    // reaches 180 s and closes it.
    queue->advance(179s);
    EXPECT_TRUE(model->pairingOpen());
    queue->advance(500ms);
    EXPECT_FALSE(model->pairingOpen());
    EXPECT_EQ(model->pairingRemaining(), 0);
    EXPECT_EQ(listeners[0]->pairingOpenCalls, (std::vector<bool>{true, false}));
    EXPECT_EQ(logSince(mark),
              (std::vector<std::string>{"host: pairing window open for 180 s", "host: pairing window closed"}));
    EXPECT_EQ(queue->pendingCount(), 1u); // only the permission polling is left
    EXPECT_EQ(model->state(), HostState::idle);

    // "Stop Allowing" closes at once; the gate refuses pairings afterwards.
    model->openPairingWindow();
    model->closePairingWindow();
    EXPECT_FALSE(model->pairingOpen());
    // Asks the gate itself as well, because the model's flag alone would not show that pairing is
    // refused.
    EXPECT_FALSE(model->gate()->isWindowOpen(MonotonicClock::now()));
}

TEST_F(HostModelTest, WithNoSecretServiceTheStatusSaysToStartTheKeyringAndTheLogKeepsTheCode) {
    // Before the first libsecret call of this process, which keeps its bus connection.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kestrune-no-bus", 1);
    // Starts from the fixture's dependencies and swaps in the real keyring store, so the error
    // comes from libsecret and not from a fake.
    auto d = dependencies();
    d.identityStore = [] { return std::make_shared<SecretServiceIdentityStore>("app.kestrune.tests", "device"); };
    size_t mark = logMark();
    model = HostModel::create(std::move(d));
    model->start();
    queue->runUntilIdle();
    EXPECT_TRUE(model->listenerFailed());
    EXPECT_EQ(model->listenerStatus(), "No device identity — no keyring (Secret Service) runs on this desktop: start "
                                       "the desktop's keyring, then restart Kestrune Host");
    // The status tells the user what to do, while the log keeps the numeric code for diagnosis.
    EXPECT_TRUE(
        contains(logSince(mark),
                 "host: No device identity — the keychain refused: KeychainIdentityStore.Error.keychain(-25291)"));
}

// Calls the text function directly, with no host running. A locked keyring and a cancelled prompt
// share one text, since the remedy is the same. The last row shows a status without advice of its
// own, where the number is put into the text.
TEST_F(HostModelTest, IdentityFailureTextsPerKeyringAnswer) {
    const std::string lead = "No device identity — ";
    struct Case {
        int32_t status;
        std::string text;
    };
    const Case cases[] = {
        {SecretServiceIdentityStore::statusNotAvailable,
         lead + "no keyring (Secret Service) runs on this desktop: start the desktop's keyring, then restart Kestrune "
                "Host"},
        {SecretServiceIdentityStore::statusInteractionNotAllowed,
         lead + "the desktop's keyring is locked: unlock it, then restart Kestrune Host"},
        {SecretServiceIdentityStore::statusUserCanceled,
         lead + "the desktop's keyring is locked: unlock it, then restart Kestrune Host"},
        {SecretServiceIdentityStore::statusNoDefaultKeychain,
         lead + "the desktop's keyring has no default collection: create one in the keyring's settings, then "
                "restart Kestrune Host"},
        {SecretServiceIdentityStore::statusInternal,
         lead + "the desktop's keyring refused the host's key (status -2070): check that the keyring runs and is "
                "unlocked, then restart Kestrune Host"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(HostModel::identityFailureText(std::make_exception_ptr(SecretServiceIdentityStore::Error(c.status))),
                  c.text);
    }
}

// Covers errors that get a sentence of their own and those that fall back to "Connection refused:
// " plus the error's own text. For store errors the system error number is turned into words, and
// the path given decides the name shown: the whole path for a failed write, its parent folder for
// a failed folder creation.
TEST_F(HostModelTest, FailureTextsPerError) {
    struct Case {
        std::exception_ptr error;
        std::string text;
    };
    const Case cases[] = {
        {std::make_exception_ptr(PairingGate::Rejection(PairingGate::Rejection::Case::rateLimited)),
         "Too many failed attempts from that address; ignoring it for a minute"},
        {std::make_exception_ptr(PairingGate::Rejection(PairingGate::Rejection::Case::pairingClosed)),
         "An iPad tried to pair — choose “Allow a New iPad to Pair” first"},
        {std::make_exception_ptr(SecureSessionError::pairingDeclined("busy")), "Pairing declined"},
        {std::make_exception_ptr(SecureSessionError::handshakeTimedOut()),
         "An iPad started connecting and stopped responding"},
        {std::make_exception_ptr(SecureSessionError::streamClosed()),
         std::string("Connection refused: ") + SecureSessionError::streamClosed().what()},
        {std::make_exception_ptr(TransportError::closed()),
         std::string("Connection refused: ") + TransportError::closed().what()},
        {std::make_exception_ptr(FilePairingStore::Error(FilePairingStore::Error::Case::writeFailed, ENOSPC)),
         "Connection refused: the pairings could not be saved — the file /data/Kestrune/pairings.json could not be "
         "written (No space left on device). Free some disk space or fix the folder, then try again"},
        {std::make_exception_ptr(FilePairingStore::Error(FilePairingStore::Error::Case::folderCreationFailed, EACCES)),
         "Connection refused: the pairings could not be saved — the folder /data/Kestrune could not be created "
         "(Permission denied). Free some disk space or fix the folder, then try again"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(HostModel::failureText(c.error, "/data/Kestrune/pairings.json"), c.text);
    }
}

// With nothing to end, a disconnect must be silent: no notification, no log line and an unchanged
// status.
TEST_F(HostModelTest, DisconnectWithoutASessionDoesNothing) {
    launch();
    int before = notifications;
    size_t mark = logMark();
    model->disconnect();
    queue->runUntilIdle();
    EXPECT_EQ(notifications, before);
    EXPECT_TRUE(logSince(mark).empty());
    EXPECT_EQ(model->sessionStatus(), "No iPad connected");
}

// Values already given must survive, and the gaps must be filled with real implementations.
// Nothing is started here; of the factories, just the identity store's is called.
TEST_F(HostModelTest, StandardDependenciesFillOnlyWhatWasNotGiven) {
    HostModel::Dependencies given;
    given.mainQueue = queue;
    given.wakeMonitor = wake;
    auto filled = HostModel::standardDependencies(given);
    EXPECT_EQ(filled.wakeMonitor, wake);
    EXPECT_FALSE(filled.computerName.empty());
    EXPECT_TRUE(filled.settings && filled.permissionProbe && filled.pathMonitor);
    EXPECT_TRUE(filled.identityStore && filled.openPairingStore && filled.makeListener && filled.runDetached);
    // The factory returns the base type, so the cast shows which store was really made and gives
    // access to its two names.
    auto keychain = std::dynamic_pointer_cast<SecretServiceIdentityStore>(filled.identityStore());
    ASSERT_TRUE(keychain);
    // These two names locate the key in the keyring. If either changed, a host would no longer
    // find the identity it stored under the old one, and its fingerprint would change.
    EXPECT_EQ(keychain->service, "org.kestrune.KestruneHost.identity");
    EXPECT_EQ(keychain->account, "device");
}

TEST_F(HostModelTest, PairingsLiveInAPrivateFolderOfTheDataHome) {
    kestrune::testing::TemporaryFolder folder{"data-home"};
    // Declared after the folder it refers to, so it is destroyed first and never answers with a
    // path that is gone. Other names read as unset here, unlike in the helper at the top.
    ScopedEnvironment environment([&](const std::string& name) -> std::optional<std::string> {
        if (name == "XDG_DATA_HOME") return folder.path().string();
        return std::nullopt;
    });
    EXPECT_EQ(HostModel::pairingsPath(), folder.path() / "Kestrune" / "pairings.json");
    // Nothing else in the test creates the folder, so asking for the path must have made it.
    // Masking with all leaves the ordinary permission bits, which must equal 0700: full access for
    // the owner and none for group or others.
    EXPECT_EQ(std::filesystem::status(folder.path() / "Kestrune").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
}
