// Opening files with the desktop's own handler: where there is none, the caller hears of it.
#include "KestruneHost/App/Qt/DesktopServices.hpp"
#include "Qt/QtTestApplication.hpp"
#include "TestSupport/TemporaryFolder.hpp"

#include <QElapsedTimer>
#include <QProcess>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

using namespace kestrune;
using namespace kestrune::testing;

namespace {

// Pumps the event loop until no opener is running, at most 10 s.
void waitForOpeners() {
    QElapsedTimer waited;
    waited.start();
    while (!QCoreApplication::instance()->findChildren<QProcess*>().isEmpty() && waited.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

} // namespace

TEST(DesktopServicesTest, NothingThatOpensTheFileIsReportedOnceAndAnOpenedFileNot) {
    qtTestApplication();
    // No file manager on the session bus: revealing falls back to opening the folder.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kestrune-no-bus", 1);
    struct Case {
        const char* name;
        const char* opener; // the script standing for xdg-open; none: there is no xdg-open
        bool reveal;
        int unopened;
    };
    const Case cases[] = {
        {"no xdg-open at all", nullptr, false, 1},        {"xdg-open finds no application", "exit 3", false, 1},
        {"xdg-open fails to open", "exit 4", true, 1},    {"xdg-open opens it", "exit 0", false, 0},
        {"xdg-open opens the folder", "exit 0", true, 0},
    };
    const std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder tools{"opener"};
        if (c.opener) {
            const auto script = tools.path() / "xdg-open";
            std::ofstream(script) << "#!/bin/sh\n" << c.opener << "\n";
            std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        }
        setenv("PATH", tools.path().c_str(), 1);
        int unopened = 0;
        const auto file = tools.path() / "host.log";
        if (c.reveal)
            DesktopServices::revealFile(file, [&] { ++unopened; });
        else
            DesktopServices::openFile(file, [&] { ++unopened; });
        waitForOpeners();
        setenv("PATH", savedPath.c_str(), 1);
        EXPECT_EQ(unopened, c.unopened);
    }
}
