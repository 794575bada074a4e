#include "KestruneHost/App/Qt/HostApplication.hpp"
#include "KestruneHost/Session/HostLog.hpp"
#include "KestruneVersion.hpp"

#include <QApplication>

using namespace kestrune;

namespace {

// The streaming session the host model starts for each secured connection. Until the session lands here, a
// connection that has paired is refused with "the session could not be created".
HostSessionFactory makeSessionFactory() {
    return [](std::shared_ptr<SessionConnection>, SessionPeer, std::string, std::string,
              HostSessionSettings) -> std::shared_ptr<HostSessionControl> {
        hostLog("host: streaming sessions are not available in this build");
        return nullptr;
    };
}

// The displays as the model watches them (online list, reconfiguration); none until the display layer lands.
std::shared_ptr<HostDisplays> makeHostDisplays() {
    return nullptr;
}

// Puts the displays back as they were before the host changed them, on the way out.
std::function<void()> makeDisplayRestore() {
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kestrune Host"));
    QApplication::setApplicationVersion(QStringLiteral(KESTRUNE_VERSION));
    QApplication::setDesktopFileName(QString::fromUtf8(hostApplicationIdentifier));
    // A tray host has no main window: closing its last window does not end it.
    QApplication::setQuitOnLastWindowClosed(false);

    HostApplication host({makeSessionFactory(), makeHostDisplays(), makeDisplayRestore(), KESTRUNE_UPDATE_FEED_URL, {}});
    host.handleTerminationSignals();
    host.launch();
    QApplication::exec();
    return 0;
}
