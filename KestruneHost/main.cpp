#include "KestruneHost/App/DisplayServerHostDisplays.hpp"
#include "KestruneHost/App/Qt/HostApplication.hpp"
#include "KestruneHost/Session/HostLog.hpp"
#include "KestrunePlatform/Display/X11DisplayServer.hpp"
#include "KestruneVersion.hpp"

#include <QApplication>

#include <cstdio>
#include <cstdlib>

using namespace kestrune;

namespace {

// The streaming session the host model starts for each secured connection, over the display server and the
// application's main queue and explainer (and, with the session, the capture, window and input systems). Until
// the session lands here, a connection that has paired is refused with "the session could not be created".
HostSessionFactory makeSessionFactory(const std::shared_ptr<DisplayServer>&, const HostApplication::SessionContext&) {
    return [](std::shared_ptr<SessionConnection>, SessionPeer, std::string, std::string,
              HostSessionSettings) -> std::shared_ptr<HostSessionControl> {
        hostLog("host: streaming sessions are not available in this build");
        return nullptr;
    };
}

// The X server's displays; none (the model then watches nothing) when $DISPLAY cannot be opened.
std::shared_ptr<DisplayServer> openDisplayServer() {
    try {
        return X11DisplayServer::open();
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
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kestrune Host"));
    QApplication::setApplicationVersion(QStringLiteral(KESTRUNE_VERSION));
    QApplication::setDesktopFileName(QString::fromUtf8(hostApplicationIdentifier));
    // A tray host has no main window: closing its last window does not end it.
    QApplication::setQuitOnLastWindowClosed(false);

    auto displayServer = openDisplayServer();
    auto sessions = [displayServer](const HostApplication::SessionContext& context) {
        return makeSessionFactory(displayServer, context);
    };
    HostApplication host(
        {sessions, makeHostDisplays(displayServer), makeDisplayRestore(), KESTRUNE_UPDATE_FEED_URL, {}});
    host.handleTerminationSignals();
    host.launch();
    QApplication::exec();
    return 0;
}
