// The tray host under Xvfb with trayer as the XEmbed system tray: the icon appears, a click opens its menu, and
// the real program quits cleanly on SIGTERM.
#include "KestruneHost/App/Qt/HostApplication.hpp"
#include "KestruneHost/App/Qt/HostMenu.hpp"
#include "KestruneHost/App/Qt/PairingPanel.hpp"
#include "KestruneHost/App/Qt/QtMainQueue.hpp"
#include "KestruneHost/App/Qt/ScreenRecordingWindow.hpp"
#include "KestruneHost/App/Qt/UpdateDialog.hpp"
#include "KestruneVersion.hpp"
#include "Qt/HostWiringFakes.hpp"
#include "Qt/QtTestApplication.hpp"
#include "TestSupport/TemporaryFolder.hpp"

#include <QAction>
#include <QElapsedTimer>
#include <QMenu>
#include <QMessageBox>
#include <QScreen>
#include <QSet>
#include <QSystemTrayIcon>

#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

// AddressSanitizer calls this before main, so it returns joined string literals, which need no
// constructor to have run.
extern "C" const char* __asan_default_options() {
    return "suppressions=" KESTRUNE_SOURCE_DIR "/tests/Qt/XcbAsan.supp";
}

using namespace kestrune;
using namespace kestrune::testing;

namespace {

// Finds the program through PATH and starts it without waiting. Returns its pid, or -1 when it
// could not be started; the caller must reap it with waitpid.
pid_t spawn(std::vector<std::string> arguments, const std::vector<std::string>& extraEnvironment = {}) {
    // The extra entries replace inherited ones of the same name.
    std::vector<std::string> environment = extraEnvironment;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        // The name keeps its '=', so an extra "HOME=/x" replaces "HOME=/root" but leaves
        // "HOMEPAGE=/y" alone.
        std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = std::any_of(extraEnvironment.begin(), extraEnvironment.end(),
                                    [&](const std::string& extra) { return extra.rfind(name, 0) == 0; });
        if (!replaced) environment.push_back(entry);
    }
    // These pointers borrow the strings' own buffers, so neither string vector may change between
    // here and the spawn. posix_spawnp needs both arrays to end in a null pointer.
    std::vector<char*> argv, envp;
    for (auto& a : arguments)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Applies to the child alone: its stdout is dropped, while stderr still reaches the test's
    // output.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // posix_spawnp returns an error number and may leave the pid unspecified, so failure is set to
    // -1 by hand.
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Pumps the event loop until `done`, at most `limitMs`.
template <typename Done> bool pumpUntil(Done done, int limitMs = 15000) {
    QElapsedTimer elapsed;
    elapsed.start();
    // Each pass may take up to 20 ms of events, so the limit can be overrun a little. A condition
    // that is always false turns this into a timed wait that keeps Qt running.
    while (!done() && elapsed.elapsed() < limitMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Asked once more, so a condition met during the last pass still counts.
    return done();
}

// What another X client sees.
class XClient {
public:
    // A connection apart from Qt's, taking the display from DISPLAY, so answers come from the
    // server and not from Qt's own idea of its windows. xcb_connect does not return null on
    // failure; ok() tells.
    XClient() : connection_(xcb_connect(nullptr, nullptr)) {}
    ~XClient() { xcb_disconnect(connection_); }
    bool ok() const { return !xcb_connection_has_error(connection_); }

    // A system tray announces itself by owning this selection, where S0 stands for screen 0.
    // Without an owner there is nothing for an icon to dock into.
    bool trayOwned() {
        auto atom = intern("_NET_SYSTEM_TRAY_S0");
        auto* reply = xcb_get_selection_owner_reply(connection_, xcb_get_selection_owner(connection_, atom), nullptr);
        bool owned = reply && reply->owner != XCB_NONE;
        free(reply);
        return owned;
    }
    // Windows of `windowClass` (the WM_CLASS class) that are viewable inside trayer's panel.
    int embeddedIcons(const std::string& instance) {
        // The panel is looked up anew on each call, so polling may begin before trayer has made
        // it; until then the count is 0.
        xcb_window_t panel = findByClass(root(), "panel");
        return panel == XCB_NONE ? 0 : countByInstance(panel, instance);
    }
    bool viewable(xcb_window_t window) {
        auto* reply =
            xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, window), nullptr);
        // Viewable means that the window and all its ancestors are mapped. A window that has gone
        // gives no reply and counts as not viewable.
        bool result = reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
        free(reply);
        return result;
    }

private:
    xcb_window_t root() { return xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root; }
    xcb_atom_t intern(const char* name) {
        // The 0 asks the server to create the atom if it does not exist yet, so the lookup also
        // works before a tray has started.
        auto* reply = xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, strlen(name), name), nullptr);
        xcb_atom_t atom = reply ? reply->atom : XCB_NONE;
        free(reply);
        return atom;
    }
    std::vector<xcb_window_t> children(xcb_window_t window) {
        std::vector<xcb_window_t> result;
        // A window can be destroyed while the tree is being walked. It then has no reply and is
        // treated as having no children, so the walk goes on.
        auto* reply = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window), nullptr);
        if (!reply) return result;
        auto* list = xcb_query_tree_children(reply);
        // The list lies inside the reply, so it is copied before the reply is freed.
        result.assign(list, list + xcb_query_tree_children_length(reply));
        free(reply);
        return result;
    }
    // WM_CLASS is "instance\0class\0".
    std::pair<std::string, std::string> wmClass(xcb_window_t window) {
        auto* reply = xcb_get_property_reply(
            connection_, xcb_get_property(connection_, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256), nullptr);
        std::pair<std::string, std::string> result;
        if (reply) {
            std::string value(static_cast<const char*>(xcb_get_property_value(reply)),
                              static_cast<size_t>(xcb_get_property_value_length(reply)));
            // For "panel\0trayer\0" the first NUL is at 5 and the next at 12, so the second part
            // starts at 6 and is 12 - 5 - 1 = 6 characters long. With no NUL the whole value is
            // the instance and the class stays empty.
            auto nul = value.find('\0');
            result.first = value.substr(0, nul);
            if (nul != std::string::npos) result.second = value.substr(nul + 1, value.find('\0', nul + 1) - nul - 1);
            free(reply);
        }
        return result;
    }
    // Depth first, comparing the first WM_CLASS string. The starting window itself is not
    // compared, and XCB_NONE means no match below it.
    xcb_window_t findByClass(xcb_window_t window, const std::string& instance) {
        for (auto child : children(window)) {
            if (wmClass(child).first == instance) return child;
            if (auto found = findByClass(child, instance); found != XCB_NONE) return found;
        }
        return XCB_NONE;
    }
    // Goes on below a match too, so a matching window nested in another is counted as well. The
    // tests rely on exactly 1 for a single icon.
    int countByInstance(xcb_window_t window, const std::string& instance) {
        int count = 0;
        for (auto child : children(window)) {
            if (wmClass(child).first == instance && viewable(child)) ++count;
            count += countByInstance(child, instance);
        }
        return count;
    }

    xcb_connection_t* connection_;
};

// One trayer and one QApplication serve the whole suite, while each test makes its own host. Tests
// must therefore leave no window open and no monitor changed for the next one.
class TrayHostXvfbTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run inside scripts/with-xvfb";
        trayer = spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
                        "--SetDockType", "true", "--transparent", "false"});
        ASSERT_GT(trayer, 0) << "trayer is not installed";
        XClient x;
        QElapsedTimer elapsed;
        elapsed.start();
        // There is no QApplication yet, so this sleeps instead of pumping events.
        while (!x.trayOwned() && elapsed.elapsed() < 10000)
            usleep(20000);
        ASSERT_TRUE(x.trayOwned()) << "trayer did not take the tray selection";
        // Must come before the QApplication, whose constructor loads the platform plugin.
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        // QApplication keeps references to argc and argv for its whole life, so they are static.
        // The name in argv[0] is also the window instance that the tests look for in the tray.
        static int argc = 1;
        static char name[] = "kestrune-host";
        static char* argv[] = {name, nullptr};
        app = new QApplication(argc, argv);
        // Tests close windows while the host must keep running, so closing the last one may not
        // ask the application to quit.
        QApplication::setQuitOnLastWindowClosed(false);
    }
    static void TearDownTestSuite() {
        delete app;
        // The guard matters: kill with pid -1 would signal every process this user may signal.
        if (trayer > 0) {
            kill(trayer, SIGTERM);
            waitpid(trayer, nullptr, 0);
        }
    }

    static inline pid_t trayer = -1;
    static inline QApplication* app = nullptr;
};

} // namespace

TEST_F(TrayHostXvfbTest, TheIconAppearsAndAClickOpensItsMenu) {
    HostApplication host(fakeWiring());
    ASSERT_TRUE(host.launch());
    ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());

    XClient x;
    ASSERT_TRUE(x.ok());
    // The geometry is awaited as well as the icon, because the click below is aimed at its centre.
    ASSERT_TRUE(pumpUntil([&] { return x.embeddedIcons("kestrune-host") == 1 && !host.tray()->geometry().isEmpty(); }))
        << "the icon never appeared in the tray";
    ASSERT_TRUE(pumpUntil([&] { return host.model()->listenerStatus() == "Listening on port 40000"; }));

    QRect icon = host.tray()->geometry();
    QPoint centre = icon.center();
    pid_t click = spawn({"xdotool", "mousemove", std::to_string(centre.x()), std::to_string(centre.y()), "click", "1"});
    ASSERT_GT(click, 0);
    // Events are pumped while xdotool runs, since the click reaches the menu through Qt's loop.
    // The waitpid afterwards only reaps the process; put first, it would block that loop.
    ASSERT_TRUE(pumpUntil([&] { return host.menu()->menu()->isVisible(); })) << "the menu did not open";
    waitpid(click, nullptr, 0);
    QMenu* menu = host.menu()->menu();
    // Qt's isVisible is the client's own view; this asks the server whether the menu is really
    // mapped.
    EXPECT_TRUE(x.viewable(static_cast<xcb_window_t>(menu->winId())));
    std::vector<std::string> titles;
    for (QAction* action : menu->actions())
        titles.push_back(action->text().toStdString());
    const std::string version = std::string("Kestrune Host ") + KESTRUNE_VERSION + " (" + KESTRUNE_BUILD_VERSION + ")";
    EXPECT_NE(std::find(titles.begin(), titles.end(), version), titles.end());
    EXPECT_NE(std::find(titles.begin(), titles.end(), "Allow a New iPad to Pair…"), titles.end());
    EXPECT_NE(std::find(titles.begin(), titles.end(), "Listening on port 40000"), titles.end());
    menu->close();
    // Lets the menu finish closing before the host is destroyed; the result is not checked.
    pumpUntil([&] { return !menu->isVisible(); }, 2000);
}

TEST_F(TrayHostXvfbTest, TheProgramShowsItsIconAndQuitsCleanlyOnSigterm) {
    TemporaryFolder home("tray-host");
    // The program beside the tests' folder.
    std::filesystem::path program =
        std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "kestrune-host";
    // The two parent_path calls drop the test's file name and then its folder: build/tests/test
    // leads to build/kestrune-host.
    ASSERT_TRUE(std::filesystem::exists(program)) << program;
    const std::string h = home.path().string();
    // No Secret Service here: the identity is refused, so no listener takes a port.
    pid_t host = spawn({program.string()},
                       {"HOME=" + h, "XDG_STATE_HOME=" + h + "/state", "XDG_CONFIG_HOME=" + h + "/config",
                        "XDG_DATA_HOME=" + h + "/data", "DBUS_SESSION_BUS_ADDRESS=unix:path=" + h + "/no-bus",
                        // Qt's and fontconfig's caches are not freed at exit; the X keyboard library's reads as above.
                        "ASAN_OPTIONS=" + std::string(std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "") +
                            ":detect_leaks=0:suppressions=" KESTRUNE_SOURCE_DIR "/tests/Qt/XcbAsan.supp"});
    ASSERT_GT(host, 0);
    XClient x;
    QElapsedTimer elapsed;
    elapsed.start();
    // The program has its own process and event loop, so sleeping here does not hold it up.
    while (x.embeddedIcons("kestrune-host") < 1 && elapsed.elapsed() < 30000)
        usleep(50000);
    // An EXPECT, so that the program is still stopped and reaped when the icon is missing.
    EXPECT_EQ(x.embeddedIcons("kestrune-host"), 1);
    kill(host, SIGTERM);
    int status = 0;
    waitpid(host, &status, 0);
    // Without a handler SIGTERM would kill the process and WIFEXITED would be false, so a normal
    // exit shows that the program handled the signal.
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
    // Read after the process has ended, from the state folder set above. A missing file gives
    // empty text and fails the search.
    std::ifstream log(home.path() / "state/KestruneHost/host.log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("host: launching"), std::string::npos) << text;
}

namespace {

// Runs xrandr with these arguments; true when it succeeded.
bool xrandr(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "xrandr");
    pid_t pid = spawn(arguments);
    int status = 0;
    // The pid is tested first because waitpid with -1 would wait for any child, such as trayer.
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// How many colours the X server shows in a window's area: a window never painted is one flat colour.
int coloursShown(QWidget* window) {
    // The picture is taken from the whole screen at the window's place, so it holds what is really
    // displayed there, including anything lying on top.
    const QRect frame = window->geometry();
    const QImage shown =
        QGuiApplication::primaryScreen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height()).toImage();
    QSet<QRgb> colours;
    // Every second pixel both ways, a quarter of them, is enough to tell a drawn window from a
    // flat one.
    for (int y = 0; y < shown.height(); y += 2)
        for (int x = 0; x < shown.width(); x += 2)
            colours.insert(shown.pixel(x, y));
    return static_cast<int>(colours.size());
}

} // namespace

// The desktop's own display is where the tray is (right); the tablet's display, made primary as a session
// makes it, is on the left. Every window of the host's own opens on the desktop's display and is drawn there,
// and one left on the tablet's display comes back when that display goes away.
TEST_F(TrayHostXvfbTest, HostWindowsOpenOnTheDesktopsDisplayAndComeBackFromOneThatGoes) {
    HostApplication host(fakeWiring());
    ASSERT_TRUE(host.launch());
    XClient x;
    ASSERT_TRUE(pumpUntil([&] { return x.embeddedIcons("kestrune-host") == 1 && !host.tray()->geometry().isEmpty(); }));
    // These must agree with the geometry given to xrandr below. The displays do not touch: the
    // tablet's ends at x = 1600 and the desk starts at 4080.
    const QRect desk(4080, 0, 1920, 1080), tablet(0, 0, 1600, 1200);
    // Removes the monitors even when an ASSERT returns early. Declared after the host, it is
    // destroyed first, so the host still sees the displays go. Deleting one that is already gone
    // merely fails.
    struct Monitors {
        ~Monitors() {
            xrandr({"--delmonitor", HostApplication::tabletScreenName});
            xrandr({"--delmonitor", "desk"});
        }
    } restore;
    // The form is width/mm x height/mm + x + y. Naming the output "screen" makes this monitor take
    // the place of the automatic one, keeping the count at 2 below; the tablet's has no output,
    // and its '*' makes it primary.
    ASSERT_TRUE(xrandr({"--setmonitor", "desk", "1920/508x1080/286+4080+0", "screen"}));
    ASSERT_TRUE(xrandr(
        {"--setmonitor", std::string("*") + HostApplication::tabletScreenName, "1600/423x1200/317+0+0", "none"}));
    // Qt learns of new monitors from X events, so they are pumped until both are known and the
    // tablet's is primary.
    ASSERT_TRUE(pumpUntil([&] {
        return QGuiApplication::screens().size() == 2 &&
               QGuiApplication::primaryScreen()->name() == HostApplication::tabletScreenName;
    }));
    // Later checks take the desk to be where the tray is, so this must hold first.
    ASSERT_TRUE(desk.contains(host.tray()->geometry().center()));

    PairingRequest request;
    request.shortAuthenticationString = "123456";
    request.clientName = "Ana's iPad";
    request.fingerprint = "ABCDEFGHJKMNP";
    QtPairingPanelPresenter panels;
    panels.show(request, 120, [](PairingDecision) {});
    UpdateBackend::Outcome upToDate;
    upToDate.kind = UpdateBackend::Outcome::Case::upToDate;
    upToDate.version = "1.0";
    UpdateDialog::show(upToDate);
    auto alert = HostMenu::unpairAlert("Unpair “Ana's iPad”?");
    alert->show();
    host.menu()->perform(HostMenu::Item::command("Settings…", HostMenu::Action::settings));
    ScreenRecordingWindow::Services explainer;
    explainer.mainQueue = host.mainQueue();
    explainer.captureGranted = [] { return false; };
    ScreenRecordingWindow::present(explainer, [] {});

    // Picks the titled, visible dialogs and plain windows. Menus have another window type, and the
    // tray icon's own widget is left out by class name.
    auto shown = [] {
        std::vector<QWidget*> windows;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible() && (w->windowType() == Qt::Dialog || w->windowType() == Qt::Window) &&
                !w->inherits("QSystemTrayIconSys") && w->windowTitle() != "")
                windows.push_back(w);
        return windows;
    };
    ASSERT_TRUE(pumpUntil([&] {
        auto windows = shown();
        // Five windows were opened above: pairing, update, unpair, settings and screen recording.
        // Each must also be mapped on the server before its place and pixels are read.
        return windows.size() >= 5 && std::all_of(windows.begin(), windows.end(), [&](QWidget* w) {
                   return x.viewable(static_cast<xcb_window_t>(w->winId()));
               });
    })) << shown().size()
        << " windows";
    pumpUntil([] { return false; }, 500); // let them paint
    for (QWidget* window : shown()) {
        SCOPED_TRACE(window->windowTitle().toStdString());
        EXPECT_TRUE(desk.contains(window->frameGeometry()));
        EXPECT_FALSE(window->frameGeometry().intersects(tablet));
        EXPECT_GT(coloursShown(window), 8) << "not painted";
    }

    // Left on the tablet's display, the dialog comes back when that display goes.
    QWidget* dialog = nullptr;
    // The unpair alert is a message box too, so it is excluded by pointer, which leaves the update
    // dialog.
    for (QWidget* window : shown())
        if (qobject_cast<QMessageBox*>(window) && window != alert.get()) dialog = window;
    ASSERT_NE(dialog, nullptr);
    dialog->move(300, 300);
    // The move must have taken effect before the display goes, or the return would be met without
    // the dialog ever having left the desk.
    ASSERT_TRUE(pumpUntil([&] { return dialog->frameGeometry().intersects(tablet); }));
    ASSERT_TRUE(xrandr({"--delmonitor", HostApplication::tabletScreenName}));
    EXPECT_TRUE(pumpUntil([&] { return desk.contains(dialog->frameGeometry()); }))
        << dialog->frameGeometry().x() << "," << dialog->frameGeometry().y();

    for (QWidget* window : shown())
        window->close();
    // Comes after the loop, whose list still holds a pointer to the alert.
    alert.reset();
    pumpUntil([] { return false; }, 200);
}

// A key typed on the X server while the menu is open, as the user types it.
TEST_F(TrayHostXvfbTest, TheSettingsShortcutWorksWhileTheMenuIsOpen) {
    HostApplication host(fakeWiring());
    ASSERT_TRUE(host.launch());
    XClient x;
    ASSERT_TRUE(pumpUntil([&] { return x.embeddedIcons("kestrune-host") == 1 && !host.tray()->geometry().isEmpty(); }));
    ASSERT_TRUE(pumpUntil([&] { return host.model()->listenerStatus() == "Listening on port 40000"; }));
    QPoint centre = host.tray()->geometry().center();
    pid_t click = spawn({"xdotool", "mousemove", std::to_string(centre.x()), std::to_string(centre.y()), "click", "1"});
    ASSERT_GT(click, 0);
    ASSERT_TRUE(pumpUntil([&] { return host.menu()->menu()->isVisible(); })) << "the menu did not open";
    // Waiting for the first xdotool to end keeps its click from mixing with the key sent next.
    waitpid(click, nullptr, 0);
    pid_t key = spawn({"xdotool", "key", "ctrl+comma"});
    ASSERT_GT(key, 0);
    auto settings = [] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible() && w->windowTitle() == "Kestrune Host Settings") return w;
        // The cast gives both returns the same type, as a lambda with a deduced return type needs.
        return static_cast<QWidget*>(nullptr);
    };
    EXPECT_TRUE(pumpUntil([&] { return settings() != nullptr; })) << "Ctrl+, did nothing";
    waitpid(key, nullptr, 0);
    EXPECT_TRUE(pumpUntil([&] { return !host.menu()->menu()->isVisible(); }, 2000));
    // Looked up again, since the window may be missing if the check above failed.
    if (QWidget* window = settings()) window->close();
    host.menu()->menu()->close();
    pumpUntil([] { return false; }, 200);
}
