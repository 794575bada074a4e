// Headers free of Qt first: Qt's keyword macros (slots, signals) must not reach them.
#include "KestruneHost/App/DisplayServerHostDisplays.hpp"
#include "KestruneHost/Session/HostLog.hpp"
#include "KestruneHost/Session/HostSession.hpp"
#include "KestruneKit/Discovery/AvahiServiceRegistry.hpp"
#include "KestrunePlatform/Capture/X11CaptureSystem.hpp"
#include "KestrunePlatform/Desktop/X11PermissionProbe.hpp"
#include "KestrunePlatform/Display/DesktopRecord.hpp"
#include "KestrunePlatform/Display/X11DisplayServer.hpp"
#include "KestrunePlatform/Encode/LibavLog.hpp"
#include "KestrunePlatform/Events/X11InputPermissionProbe.hpp"
#include "KestrunePlatform/Events/XTestEventPoster.hpp"

#include "KestruneHost/App/Qt/HostApplication.hpp"
#include "KestruneHost/App/Qt/QtWindowSystem.hpp"
#include "KestruneHost/App/Qt/TerminalPairing.hpp"
#include "KestruneVersion.hpp"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

using namespace kestrune;

namespace {

// A factory that refuses every session (the model then shows "the session could not be created").
HostSessionFactory refusingSessions(const std::string& why) {
    return [why](const std::shared_ptr<SessionConnection>&, const SessionPeer&, const std::string&, const std::string&,
                 const HostSessionSettings&) -> std::shared_ptr<HostSessionControl> {
        hostLog("host: cannot stream — " + why);
        return nullptr;
    };
}

// The streaming sessions the host model starts for secured connections, all on this X desktop: its display
// server, screen capture, XTest input and Qt test-pattern windows, with the application's main queue and
// explainer.
HostSessionFactory makeSessionFactory(const std::shared_ptr<DisplayServer>& displays,
                                      const std::shared_ptr<DesktopRecord>& record,
                                      const HostApplication::SessionContext& context) {
    if (!displays) return refusingSessions("no display server");
    HostSession::Environment environment;
    environment.main = context.mainQueue;
    environment.displays = displays;
    try {
        environment.capture = X11CaptureSystem::open();
        auto poster = XTestEventPoster::open();
        if (record) record->recordHeldInput(*poster, {});
        environment.poster = poster;
    } catch (const std::exception& error) {
        hostLog(std::string("host: the desktop cannot be captured or driven — ") + error.what());
        return refusingSessions(error.what());
    }
    auto probe = std::make_shared<X11PermissionProbe>();
    environment.screenCaptureAccess = [probe] { return probe->probe().screenRecording; };
    environment.presentScreenRecordingExplainer = context.presentScreenRecordingExplainer;
    environment.windows = std::make_shared<QtWindowSystem>();
    environment.inputPermissions = std::make_shared<X11InputPermissionProbe>();
    return HostSession::factory(std::move(environment));
}

// What this host changes on the desktop, kept so that the next start can undo it if this one is killed; first
// that record repairs what an earlier host that was killed left behind.
std::shared_ptr<DesktopRecord> openDesktopRecord() {
    const auto folder = DesktopRecord::defaultFolder();
    if (folder.empty()) {
        hostLog("host: XDG_RUNTIME_DIR is not set; if this host is killed, the desktop stays as it changed it");
        return nullptr;
    }
    for (const auto& line : DesktopRecord::repairAfterCrash(folder, {}))
        hostLog("host: repaired what a host that did not end cleanly left: " + line);
    auto record = DesktopRecord::open(folder);
    if (!record) hostLog("host: cannot keep a record of desktop changes in " + folder.string());
    return record;
}

// The X server's displays; none (the model then watches nothing) when $DISPLAY cannot be opened.
std::shared_ptr<DisplayServer> openDisplayServer(const std::shared_ptr<DesktopRecord>& record) {
    try {
        auto server = X11DisplayServer::open();
        if (record) server->recordChangesIn(record);
        return server;
    } catch (const X11DisplayServer::Error& error) {
        hostLog(std::string("host: no display server — ") + error.what());
        return nullptr;
    }
}

// The displays as the model watches them (online list, reconfiguration).
std::shared_ptr<HostDisplays> makeHostDisplays(const std::shared_ptr<DisplayServer>& server) {
    return server ? std::make_shared<DisplayServerHostDisplays>(server) : nullptr;
}

// Puts the displays back as they were before the host changed them, on the way out (also after a signal).
std::function<void()> makeDisplayRestore() {
    return [] { X11DisplayServer::restoreAllForExit(); };
}

} // namespace

int main(int argc, char** argv) {
    // Qt would abort without a display; scripts/run-host gives the host a private desktop instead.
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((!display || !display[0]) && (!wayland || !wayland[0])) {
        hostLog("host: no display to serve (DISPLAY is not set)");
        std::fprintf(stderr, "kestrune-host: no display (DISPLAY is not set); scripts/run-host starts a private one\n");
        hostLogFlush();
        return 1;
    }
    // libavcodec's own warnings belong in the host's log, not on the terminal.
    LibavLog::install([](const std::string& line) { hostLog(line); });
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kestrune Host"));
    QApplication::setApplicationVersion(QStringLiteral(KESTRUNE_VERSION));
    QApplication::setDesktopFileName(QString::fromUtf8(hostApplicationIdentifier));
    // A tray host has no main window: closing its last window does not end it.
    QApplication::setQuitOnLastWindowClosed(false);

    // Whether tablets can find the host: the listener keeps serving by address without a daemon.
    auto registry = std::dynamic_pointer_cast<AvahiServiceRegistry>(ServiceRegistry::avahi());
    if (registry)
        registry->setRunningHandler([](bool running) {
            hostLog(running ? "host: avahi-daemon is running; the host is advertised on the local network"
                            : "host: no avahi-daemon; the host is not advertised and serves by address only");
        });

    auto desktopRecord = openDesktopRecord();
    auto displayServer = openDisplayServer(desktopRecord);
    auto sessions = [displayServer, desktopRecord](const HostApplication::SessionContext& context) {
        return makeSessionFactory(displayServer, desktopRecord, context);
    };
    // --terminal (scripts/run-host on a desktop nobody sees): pairing is opened and answered on the terminal.
    std::shared_ptr<TerminalPairing> terminal;
    std::function<void(HostModel::Dependencies&)> adjust;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--terminal") == 0)
            adjust = [&terminal](HostModel::Dependencies& given) {
                terminal = std::make_shared<TerminalPairing>(given.mainQueue, TerminalPairing::writer(STDOUT_FILENO));
                given.pairingPanel = terminal;
            };
    HostApplication host(
        {sessions, makeHostDisplays(displayServer), makeDisplayRestore(), KESTRUNE_UPDATE_FEED_URL, adjust});
    host.handleTerminationSignals();
    host.launch();
    if (terminal) {
        terminal->setModel(host.model());
        terminal->watch(STDIN_FILENO);
    }
    QApplication::exec();
    return 0;
}
