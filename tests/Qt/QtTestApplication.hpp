#pragma once

#include <QApplication>

#include <cstdlib>

// fontconfig's and libdbus's caches stay until exit; they are not ours to free.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libdbus-1.so\n";
}

namespace kestrune::testing {

// The one QApplication of a widget test program, on the offscreen platform.
inline QApplication& qtTestApplication() {
    static int argc = 1;
    static char name[] = "kestrune-qt-test";
    static char* argv[] = {name, nullptr};
    static QApplication* application = [] {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        auto* app = new QApplication(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        return app;
    }();
    return *application;
}

// Runs what the event loop has queued, including deferred deletions.
inline void drainEvents() {
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

} // namespace kestrune::testing
