// The built kestrune-host, started as a user starts it (a desktop with a tray, a session bus with a Secret
// Service, avahi-daemon, a fresh home) and driven only from outside: a tablet made of the kit's client half
// finds, pairs, streams, sends input, leaves, reconnects; the user works the tray menu and the pairing panel
// through XTest; the pictures are decoded with libavcodec and text is read off the screen with tesseract.
// Run inside scripts/with-avahi scripts/with-xvfb scripts/with-keyring (the test command's e2e step).

// gtest and the kit before Xlib, whose macros (None, Bool, Status) would clash with them.
#include "KestruneKit/Secure/PairingRecord.hpp"
#include "KestruneKit/Support/Json.hpp"
#include "TestSupport/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include "EndToEnd/Tablet.hpp"

#include <cmath>
#include <future>
#include <regex>
#include <set>
#include <sys/stat.h>

#ifndef KESTRUNE_HOST_PATH
#error "KESTRUNE_HOST_PATH names the kestrune-host binary under test"
#endif

namespace kestrune::e2e {
namespace {

constexpr const char* panelTitle = "Pair an iPad";
constexpr const char* hostClass = "kestrune-host"; // the WM_CLASS name of the host's windows
constexpr const char* tabletName = "E2E Tablet";
constexpr const char* typedText = "Hello from e2e 42";
const DisplayGeometry tabletDisplay{1024, 768, 1, 60.0};
// The target window, in the virtual display's points: clear of the test pattern centred on it.
const Rect targetInDisplay{40, 40, 160, 120};

// The binary under test: the one this build made, or the one KESTRUNE_HOST names (another build of it).
std::string hostPath() {
    const char* given = std::getenv("KESTRUNE_HOST");
    return given && *given ? given : KESTRUNE_HOST_PATH;
}

// The test pattern's clock: seconds since 2001-01-01 00:00:00 UTC, modulo 1000.
double patternTimeNow() {
    double unix = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    return std::fmod(unix - 978307200.0, 1000.0);
}

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

std::string lower(std::string text) {
    for (auto& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

class HostEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run inside scripts/with-xvfb";
        ASSERT_NE(desk.display(), nullptr);
        ASSERT_EQ(run({"tesseract", "--version"}), 0) << "tesseract-ocr is missing (scripts/install-deps installs it)";
        home = std::make_unique<testing::TemporaryFolder>("kestrune-e2e");
        scratch = home->path() / "scratch";
        for (auto* folder : {"config", "data", "state", "cache", "Desktop", "scratch"})
            std::filesystem::create_directories(home->path() / folder);

        // The desktop of the headless run: a 1920x1080 screen and an XEmbed tray at its top right.
        run({"xrandr", "--newmode", "kestrune-1920x1080", "148.50", "1920", "2008", "2052", "2200", "1080", "1084",
             "1089", "1125", "+hsync", "+vsync"});
        run({"xrandr", "--addmode", "screen", "kestrune-1920x1080"});
        run({"xrandr", "--output", "screen", "--mode", "kestrune-1920x1080"});
        tray = Child({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24",
                      "--transparent", "false"},
                     inherited(), scratch / "trayer.log");
        ASSERT_TRUE(tray.started());
        Atom selection = XInternAtom(desk.display(), "_NET_SYSTEM_TRAY_S0", False);
        ASSERT_TRUE(eventually([&] { return XGetSelectionOwner(desk.display(), selection) != None; }, 10s))
            << "trayer did not take the system tray";

        // The stored settings before the first start: the latency test pattern on.
        std::filesystem::create_directories(home->path() / "config" / "KestruneHost");
        std::ofstream(home->path() / "config" / "KestruneHost" / "settings.json") << "{\"showTestPattern\": true}\n";
    }

    void TearDown() override {
        if (HasFailure())
            std::cout << "host.log:\n"
                      << log() << "\nthe host's output:\n"
                      << readFile(scratch / "host.out") << std::endl;
        host.stop();
        tray.stop();
    }

    std::vector<std::string> inherited() const {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            env.emplace_back(*e);
        return env;
    }

    // The host's environment: this run's desktop, bus and keyring, and a home of its own.
    std::vector<std::string> hostEnvironment() const {
        const auto own = ownHome(home->path());
        std::vector<std::string> env;
        for (auto& entry : inherited()) {
            std::string name = entry.substr(0, entry.find('='));
            bool replaced = name == "KESTRUNE_HOST_UNDER_TEST" || name == "XCTestConfigurationFilePath" ||
                            name == "KESTRUNEKIT_INSECURE" || name == "KESTRUNE_HOST" || name == "ASAN_OPTIONS";
            for (auto& [key, value] : own)
                replaced = replaced || key == name;
            if (!replaced) env.push_back(entry);
        }
        for (auto& [key, value] : own)
            env.push_back(key + "=" + value);
        env.push_back(hostAsanOptions());
        return env;
    }

    std::filesystem::path logPath() const { return home->path() / "state" / "KestruneHost" / "host.log"; }
    std::string log() const { return readFile(logPath()); }
    bool logged(const std::string& line, std::chrono::milliseconds timeout = 10s) const {
        return eventually([&] { return log().find(line) != std::string::npos; }, timeout);
    }
    bool loggedMatching(const std::regex& pattern, std::chrono::milliseconds timeout = 10s) const {
        return eventually([&] { return std::regex_search(log(), pattern); }, timeout);
    }

    // Clicks the tray icon and waits for its menu; the menu's window.
    std::optional<Window> openMenu() {
        auto icon = desk.trayIcon();
        if (!icon) return std::nullopt;
        Rect r = desk.rect(*icon);
        desk.click(r.centreX(), r.centreY());
        std::optional<Window> menu;
        eventually([&] { return (menu = desk.popup(hostClass)).has_value(); }, 5s);
        std::this_thread::sleep_for(300ms); // let it paint
        return menu;
    }
    // The menu's words, read off a capture enlarged three times (coordinates are of the enlarged capture).
    std::vector<OcrWord> readMenu(Window menu) { return ocr(desk.capture(menu).enlarged(3), scratch, 4); }
    void closeMenu() {
        desk.press(XK_Escape);
        eventually([&] { return !desk.popup(hostClass); }, 3s);
    }
    // Opens the tray menu and clicks the item whose line holds a word starting with `word`.
    bool choose(const std::string& word, std::string* menuText = nullptr) {
        auto menu = openMenu();
        if (!menu) return false;
        auto words = readMenu(*menu);
        if (menuText) *menuText = joined(words);
        Rect at = desk.rect(*menu);
        for (auto& w : words) {
            if (w.text.rfind(word, 0) != 0) continue;
            desk.click(at.x + (w.left + w.width / 2) / 3, at.y + (w.top + w.height / 2) / 3);
            return eventually([&] { return !desk.popup(hostClass); }, 3s);
        }
        closeMenu();
        return false;
    }
    std::string menuText() {
        auto menu = openMenu();
        if (!menu) return {};
        std::string text = joined(readMenu(*menu));
        closeMenu();
        return text;
    }

    // The host's service as the client half's browser sees it, with its TXT record.
    std::optional<ServiceRegistry::ServiceInstance> service(bool pairingOpen, std::chrono::milliseconds timeout) {
        auto registry = ServiceRegistry::avahi();
        std::mutex lock;
        std::vector<ServiceRegistry::ServiceInstance> found;
        auto browse = registry->browse(KestruneProtocol::bonjourServiceType,
                                       {[&](std::vector<ServiceRegistry::ServiceInstance> list) {
                                            std::lock_guard<std::mutex> guard(lock);
                                            found = std::move(list);
                                        },
                                        nullptr});
        std::optional<ServiceRegistry::ServiceInstance> match;
        eventually(
            [&] {
                std::lock_guard<std::mutex> guard(lock);
                for (auto& instance : found) {
                    bool open = std::find(instance.txt.begin(), instance.txt.end(),
                                          std::pair<std::string, std::string>{"pair", "1"}) != instance.txt.end();
                    if (open == pairingOpen) match = instance;
                }
                return match.has_value();
            },
            timeout);
        browse->cancel();
        return match;
    }

    // The host's endpoint through the kit's resolver.
    std::optional<TransportEndpoint> endpoint() {
        BonjourResolver resolver;
        auto lists = resolver.endpoints();
        std::optional<TransportEndpoint> found;
        auto end = Clock::now() + 10s;
        while (!found && Clock::now() < end)
            if (auto list = lists.nextFor(500ms); list && !list->empty()) found = list->front();
        lists.terminate();
        return found;
    }

    // Dials the host and runs the client handshake; `onPrompt` sees the six digits of a first pairing.
    std::future<std::pair<std::shared_ptr<TransportStream>, SecureSession>>
    connect(TabletIdentity& tablet, const TransportEndpoint& where, std::function<void(const std::string&)> onPrompt) {
        return std::async(std::launch::async, [&tablet, where, onPrompt] {
            auto stream = LANDialer().connect(where);
            auto secure = SecureSessionClient::handshake(
                stream, tablet.identity, tablet.name, tablet.pinnedHostKey, where.displayName, tablet.hosts,
                [&](const std::string& code, const Bytes&) { onPrompt(code); }, 60s);
            return std::make_pair(stream, std::move(secure));
        });
    }

    // The six digits the pairing panel shows, read by tesseract: the code is drawn at twice the size of any other
    // text, so it is the panel's tallest band of ink; that band alone is read as one line of digits.
    std::string panelDigits(const Picture& panel, std::string* panelText) {
        if (panelText) *panelText = joined(ocr(panel.enlarged(2), scratch, 6));
        auto [top, height] = panel.tallestInkBand();
        if (height == 0) return {};
        int from = std::max(0, top - 8), to = std::min(panel.height, top + height + 8);
        auto words =
            ocr(panel.crop(0, from, panel.width, to - from), scratch, 7, {"tessedit_char_whitelist=0123456789"});
        std::string digits;
        for (char c : joined(words))
            if (std::isdigit(static_cast<unsigned char>(c))) digits += c;
        return digits;
    }

    // The test pattern on a decoded picture of the display: a black 520x260 area centred on it with a green
    // clock and a white bar. Returns the bar's column, or -1 when the pattern is not there.
    static int testPatternBar(const Picture& p) {
        int x0 = p.width / 2 - 250, y0 = p.height / 2 - 120, w = 500, h = 240;
        if (x0 < 0 || y0 < 0) return -1;
        double black = p.share(x0, y0, w, h, [](const uint8_t* c) { return near(c, 0, 0, 0, 40); });
        double green = p.share(x0, y0, w, h, [](const uint8_t* c) { return c[1] > 120 && c[0] < 110 && c[2] < 110; });
        if (black < 0.4 || green < 0.003) return -1;
        for (int x = x0; x < x0 + w; ++x)
            if (p.share(x, y0, 1, h, [](const uint8_t* c) { return near(c, 255, 255, 255, 50); }) > 0.8) return x;
        return -1;
    }
    // The clock's reading off a decoded picture: its green digits drawn black on white (which drops the white
    // bar and the black ground) and read as one line.
    std::optional<std::string> testPatternClock(const Picture& p) {
        Picture clock = p.crop(p.width / 2 - 250, p.height / 2 - 60, 500, 120);
        for (size_t i = 0; i < clock.rgb.size(); i += 3) {
            bool ink = clock.rgb[i + 1] > 100 && clock.rgb[i] < 150 && clock.rgb[i + 2] < 150;
            clock.rgb[i] = clock.rgb[i + 1] = clock.rgb[i + 2] = ink ? 0 : 255;
        }
        std::smatch m;
        std::string text = joined(ocr(clock, scratch, 7, {"tessedit_char_whitelist=0123456789."}));
        if (std::regex_search(text, m, std::regex(R"(\d{1,3}\.\d{3})"))) return m[0].str();
        return std::nullopt;
    }

    Desk desk;
    std::unique_ptr<testing::TemporaryFolder> home;
    std::filesystem::path scratch;
    Child tray;
    Child host;
};

TEST_F(HostEndToEndTest, aTabletPairsStreamsSendsInputLeavesReconnectsAndTheUserQuits) {
    host = Child({hostPath()}, hostEnvironment(), scratch / "host.out");
    ASSERT_TRUE(host.started()) << hostPath();
    bool iconShown = eventually([&] { return desk.trayIcon().has_value() || host.exitStatus().has_value(); }, 30s) &&
                     desk.trayIcon().has_value();
    ASSERT_TRUE(iconShown) << "no icon in the tray; host output:\n" << readFile(scratch / "host.out");
    EXPECT_EQ(desk.windowClass(*desk.trayIcon()), hostClass);
    ASSERT_TRUE(logged("host: launching")) << log();
    ASSERT_TRUE(logged("host: Listening on port 52735")) << log();

    // 1. Found through Bonjour; "pair" only once the user opened pairing from the tray menu.
    TabletIdentity tablet;
    tablet.name = tabletName;
    auto closed = service(false, 15s);
    ASSERT_TRUE(closed) << "no _kestrune._tcp service without \"pair\"";
    auto where = endpoint();
    ASSERT_TRUE(where) << "the kit's resolver found no host";
    ASSERT_TRUE(where->hostFingerprintHint);
    EXPECT_EQ(where->hostFingerprintHint->size(), 13u);
    EXPECT_FALSE(service(true, 1s)) << "\"pair\" advertised before the user opened pairing";
    EXPECT_TRUE(logged("host: avahi-daemon is running; the host is advertised on the local network")) << log();

    std::string menuBefore;
    ASSERT_TRUE(choose("Allow", &menuBefore)) << "no \"Allow a New iPad to Pair…\" in the menu:\n" << menuBefore;
    EXPECT_NE(menuBefore.find("No iPad connected"), std::string::npos) << menuBefore;
    EXPECT_TRUE(logged("host: pairing window open for ")) << log();
    ASSERT_TRUE(service(true, 10s)) << "\"pair\" not advertised after opening pairing";

    // 2. Pairing over XX: the panel shows the client's six digits; the user presses Return after its guard.
    std::mutex codeLock;
    std::string clientCode;
    auto paired = connect(tablet, *where, [&](const std::string& code) {
        std::lock_guard<std::mutex> guard(codeLock);
        clientCode = code;
    });
    std::optional<Window> panel;
    ASSERT_TRUE(eventually([&] { return (panel = desk.topLevelTitled(panelTitle)).has_value(); }, 20s))
        << "no window titled \"" << panelTitle << "\"\n"
        << log();
    auto shownAt = Clock::now();
    ASSERT_TRUE(eventually(
        [&] {
            std::lock_guard<std::mutex> g(codeLock);
            return !clientCode.empty();
        },
        10s));
    std::this_thread::sleep_for(300ms); // painted
    std::string panelText;
    std::string shown = panelDigits(desk.capture(*panel), &panelText);
    EXPECT_EQ(shown, clientCode) << "the panel's digits as read:\n" << panelText;
    EXPECT_NE(panelText.find("Tablet"), std::string::npos) << panelText;
    Rect panelRect = desk.rect(*panel);
    desk.movePointer(panelRect.centreX(), panelRect.y + 20); // over the panel, clear of its buttons
    std::this_thread::sleep_until(shownAt + 600ms);          // past the 0.4 s guard on Return
    desk.press(XK_Return);
    ASSERT_EQ(paired.wait_for(20s), std::future_status::ready) << "the panel did not accept Return\n" << log();
    auto [stream, secure] = paired.get();
    EXPECT_EQ(secure.pattern, NoisePattern::xx);
    EXPECT_TRUE(secure.didPair);
    EXPECT_TRUE(secure.peer.isPaired);
    EXPECT_EQ(secure.peer.fingerprint, *where->hostFingerprintHint);
    EXPECT_TRUE(eventually([&] { return !desk.topLevelTitled(panelTitle); }, 5s)) << "the panel stayed open";
    const std::string tabletFingerprint = tablet.identity.fingerprint();
    EXPECT_TRUE(logged("host: pairing accepted for " + DeviceIdentity::formatted(tabletFingerprint))) << log();
    tablet.pinnedHostKey = secure.peer.publicKey;

    EXPECT_TRUE(logged("host: session with " + tabletFingerprint + " over xx")) << log();

    // 3. hello → welcome → video format → frames, decoded: the desktop with a known window, and the pattern.
    auto session = std::make_unique<TabletSession>(stream, secure);
    session->hello(tablet, tabletDisplay);
    ASSERT_TRUE(session->waitUntil([](auto& r) { return !r.control.empty() || r.closed; }, 20s)) << log();
    auto welcome = session->welcome();
    ASSERT_TRUE(welcome) << "no welcome\n" << log();
    ASSERT_TRUE(welcome->accepted) << welcome->reason.value_or("") << "\n" << log();
    EXPECT_EQ(welcome->hostFingerprint, *where->hostFingerprintHint);
    ASSERT_TRUE(welcome->display);
    EXPECT_EQ(welcome->display->pixelWidth, tabletDisplay.pixelWidth);
    EXPECT_EQ(welcome->display->pixelHeight, tabletDisplay.pixelHeight);
    EXPECT_TRUE(logged("session: " + tabletFingerprint + " connected as \"" + tabletName + "\", wants 1024x768@1x"))
        << log();
    ASSERT_TRUE(session->waitUntil([](auto& r) { return r.framesDecoded >= 1 || r.closed; }, 30s)) << log();
    auto received = session->snapshot();
    ASSERT_TRUE(received.format);
    EXPECT_EQ(received.formatsSeen, 1);
    EXPECT_FALSE(received.videoBeforeFormat);
    EXPECT_EQ(received.firstSequence, 1u);
    EXPECT_TRUE(received.firstWasKeyframe);
    EXPECT_EQ(received.format->pixelWidth, 1024);
    EXPECT_EQ(received.format->pixelHeight, 768);
    EXPECT_TRUE(logged(std::string("session: videoFormat ") + received.format->codec + " 1024x768@1x")) << log();
    EXPECT_TRUE(loggedMatching(std::regex(R"(session: capturing display \d+)"))) << log();

    std::vector<Desk::Monitor> virtuals;
    ASSERT_TRUE(eventually([&] { return (virtuals = desk.virtualMonitors()).size() == 1; }, 10s))
        << "no virtual display among the RandR monitors";
    Rect display = virtuals.front().rect;
    EXPECT_EQ(display.width, 1024);
    EXPECT_EQ(display.height, 768);
    TargetWindow target(
        {display.x + targetInDisplay.x, display.y + targetInDisplay.y, targetInDisplay.width, targetInDisplay.height},
        0xFF0000);
    const Rect inner{targetInDisplay.x + 10, targetInDisplay.y + 10, targetInDisplay.width - 20,
                     targetInDisplay.height - 20};
    auto showsTarget = [&](const TabletSession::Received& r) {
        return r.latest && r.latest->width == 1024 &&
               r.latest->share(inner.x, inner.y, inner.width, inner.height,
                               [](const uint8_t* c) { return near(c, 255, 0, 0, 60); }) > 0.9;
    };
    EXPECT_TRUE(session->waitUntil([&](auto& r) { return showsTarget(r) || r.closed; }, 15s) &&
                showsTarget(session->snapshot()))
        << "the decoded picture does not show the red window placed on the virtual display";

    // The test pattern: its bar moves and its clock runs across pictures.
    ASSERT_TRUE(session->waitUntil([&](auto& r) { return r.latest && testPatternBar(*r.latest) >= 0; }, 10s))
        << "no test pattern on the decoded picture";
    std::set<int> bars;
    std::vector<std::string> clocks;
    std::vector<double> lags; // how far the picture's clock is behind this machine's, in seconds
    for (int i = 0; i < 6; ++i) {
        uint64_t before = session->snapshot().framesDecoded;
        session->waitUntil([&](auto& r) { return r.framesDecoded > before; }, 5s);
        auto picture = *session->snapshot().latest;
        double now = patternTimeNow();
        bars.insert(testPatternBar(picture));
        if (auto reading = testPatternClock(picture)) {
            clocks.push_back(*reading);
            lags.push_back(std::fmod(now - std::stod(*reading) + 1000.0, 1000.0));
        }
        std::this_thread::sleep_for(150ms);
    }
    bars.erase(-1);
    EXPECT_GE(bars.size(), 2u) << "the test pattern's bar did not move";
    // It runs forward (seconds modulo 1000) between pictures taken about half a second apart.
    std::string readings;
    int forward = 0;
    for (size_t i = 0; i < clocks.size(); ++i) {
        readings += clocks[i] + " ";
        if (i == 0) continue;
        double step = std::fmod(std::stod(clocks[i]) - std::stod(clocks[i - 1]) + 1000.0, 1000.0);
        forward += step > 0 && step < 5 ? 1 : 0;
    }
    EXPECT_GE(forward, 2) << "the test pattern's clock, as read: " << readings;
    // And it is live: the clock shows this machine's time, behind by the stream's delay only.
    EXPECT_TRUE(std::any_of(lags.begin(), lags.end(), [](double lag) { return lag < 3.0; }))
        << "the test pattern's clock is not this machine's time: " << readings;
    std::cout << "stream: " << received.format->codec << " " << received.format->pixelWidth << "x"
              << received.format->pixelHeight << "; the test pattern's clock read as " << readings << "(behind by";
    for (double lag : lags)
        std::cout << " " << std::lround(lag * 1000) << " ms";
    std::cout << ": from its drawing on the host to its decoding here)" << std::endl;
    EXPECT_TRUE(loggedMatching(std::regex(R"(session: virtual display \d+ 1024x768 pt)"))) << log();
    EXPECT_TRUE(logged("session: pointer maps onto (")) << log();

    // 4. Input: a pointer move and a click land in the X client; typed text arrives as its characters.
    const float nx = float(targetInDisplay.centreX()) / 1024.0f, ny = float(targetInDisplay.centreY()) / 768.0f;
    session->input(InputMessage::PointerMove{nx, ny});
    auto movedInto = [&] {
        auto m = target.seen().lastMotion;
        return m && std::abs(m->first - targetInDisplay.width / 2) <= 2 &&
               std::abs(m->second - targetInDisplay.height / 2) <= 2;
    };
    EXPECT_TRUE(eventually(movedInto, 10s)) << "the pointer did not arrive in the target window";
    session->input(InputMessage::PointerButton{nx, ny, PointerButton::left, true});
    session->input(InputMessage::PointerButton{nx, ny, PointerButton::left, false});
    EXPECT_TRUE(eventually([&] { return target.seen().releases == 1; }, 10s)) << "no click in the target window";
    auto seen = target.seen();
    ASSERT_EQ(seen.presses.size(), 1u);
    EXPECT_NEAR(seen.presses[0].first, targetInDisplay.width / 2, 2);
    EXPECT_NEAR(seen.presses[0].second, targetInDisplay.height / 2, 2);
    target.focus();
    session->input(InputMessage::Text{typedText});
    EXPECT_TRUE(eventually([&] { return target.seen().typed == typedText; }, 10s))
        << "typed: \"" << target.seen().typed << "\"";
    // Keys by their Mac key codes, as a hardware keyboard sends them: Left Shift (56) held over the A key (0).
    const InputModifiers shift{InputModifiers::shift};
    session->input(InputMessage::Key{56, true, shift, 0});
    session->input(InputMessage::Key{0, true, shift, 0});
    session->input(InputMessage::Key{0, false, shift, 0});
    session->input(InputMessage::Key{56, false, InputModifiers{}, 0});
    EXPECT_TRUE(eventually([&] { return target.seen().typed == std::string(typedText) + "A"; }, 10s))
        << "typed: \"" << target.seen().typed << "\"";

    // 5. Goodbye: the session ends, the menu says so, the virtual display is gone.
    session->goodbye(GoodbyeReason::userQuit);
    EXPECT_TRUE(session->waitUntil([](auto& r) { return r.closed; }, 10s)) << "the host kept the connection";
    EXPECT_TRUE(logged("session: client goodbye (user-quit)")) << log();
    EXPECT_TRUE(eventually([&] { return desk.virtualMonitors().empty(); }, 10s)) << "the virtual display stayed";
    EXPECT_TRUE(logged("session: ended, virtual display removed")) << log();
    std::string after;
    EXPECT_TRUE(eventually([&] { return (after = menuText()).find("No iPad connected") != std::string::npos; }, 10s))
        << after;
    session.reset();

    // 6. A second run of the client reconnects over IK, with no panel.
    auto again = endpoint();
    ASSERT_TRUE(again);
    auto reconnected = connect(tablet, *again, [](const std::string&) {});
    bool panelSeen = false;
    while (reconnected.wait_for(50ms) != std::future_status::ready)
        panelSeen = panelSeen || desk.topLevelTitled(panelTitle).has_value();
    auto [stream2, secure2] = reconnected.get();
    EXPECT_FALSE(panelSeen) << "a pairing panel appeared for a known tablet";
    EXPECT_EQ(secure2.pattern, NoisePattern::ik);
    EXPECT_FALSE(secure2.didPair);
    EXPECT_TRUE(logged("host: session with " + tabletFingerprint + " over ik")) << log();
    EXPECT_EQ(count(log(), "host: pairing accepted for "), 1u) << log();
    auto session2 = std::make_unique<TabletSession>(stream2, secure2);
    session2->hello(tablet, tabletDisplay);
    ASSERT_TRUE(session2->waitUntil([](auto& r) { return r.framesDecoded >= 1 || r.closed; }, 30s)) << log();
    ASSERT_TRUE(session2->welcome() && session2->welcome()->accepted);

    // 7. Quit from the menu while streaming: the session gets "user-quit" and the process exits 0.
    std::string menu;
    ASSERT_TRUE(choose("Quit", &menu)) << "no \"Quit Kestrune Host\" in the menu:\n" << menu;
    EXPECT_TRUE(session2->waitUntil([](auto& r) { return r.closed; }, 15s));
    auto bye = session2->goodbyeReceived();
    ASSERT_TRUE(bye) << "no goodbye from the quitting host";
    EXPECT_EQ(bye->reason, "user-quit");
    EXPECT_TRUE(eventually([&] { return count(log(), "session: ended, virtual display removed") == 2; }, 10s)) << log();

    auto status = host.waitFor(20s);
    ASSERT_TRUE(status) << "the host did not exit after Quit";
    EXPECT_EQ(*status, 0) << readFile(scratch / "host.out");
    // libavcodec's own messages ("[libx264 @ 0x…] …") stay off the terminal; the log says once which encoder streams.
    const std::string output = readFile(scratch / "host.out");
    EXPECT_EQ(output.find(" @ 0x"), std::string::npos) << output;
    EXPECT_EQ(count(log(), "encoder: using "), 1u) << log();

    // pairings.json, readable by its owner only, holds exactly the paired tablet.
    auto pairings = home->path() / "data" / "Kestrune" / "pairings.json";
    struct stat info {};
    ASSERT_EQ(::stat(pairings.c_str(), &info), 0) << pairings;
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    auto records = json::parse(readFile(pairings));
    ASSERT_TRUE(records.is_array());
    ASSERT_EQ(records.size(), 1u) << records.dump();
    EXPECT_EQ(records[0].value("publicKey", ""), base64Encode(tablet.identity.publicKey()));
    EXPECT_EQ(records[0].value("name", ""), tabletName);

    // The text typed on the tablet never reaches the log.
    EXPECT_EQ(lower(log()).find(lower(typedText)), std::string::npos);
}

} // namespace
} // namespace kestrune::e2e
