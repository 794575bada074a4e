/*
 * Hands URLs, files and folders to the desktop. openFile() returns at once and learns the result
 * from the signals of an xdg-open process, while revealFile() first asks the file manager over
 * D-Bus and falls back to openFile() on the parent folder. The unopened callback is where a caller
 * can use showWhereFileIs() to show the path instead.
 */
#include "KestruneHost/App/Qt/DesktopServices.hpp"

#include "KestruneHost/Session/HostLog.hpp"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QMessageBox>
#include <QProcess>
#include <QStringList>
#include <QUrl>

namespace kestrune {

void DesktopServices::openURL(const QString& url) {
    if (!QDesktopServices::openUrl(QUrl(url))) hostLog("host: could not open " + url.toStdString());
}

void DesktopServices::openFile(const std::filesystem::path& path, std::function<void()> unopened) {
    // The application is the parent, so the process object outlives this call and is still freed
    // at exit if no signal arrives.
    auto* opener = new QProcess(QCoreApplication::instance());
    opener->setProgram(QStringLiteral("xdg-open"));
    opener->setArguments({QString::fromStdString(path.string())});
    opener->setStandardOutputFile(QProcess::nullDevice());
    opener->setStandardErrorFile(QProcess::nullDevice());
    auto failed = [opener, path, unopened = std::move(unopened)] {
        hostLog("host: nothing on this desktop opened " + path.string());
        if (unopened) unopened();
        // Deletion is deferred because this runs inside a signal of the opener itself.
        opener->deleteLater();
    };
    QObject::connect(opener, &QProcess::errorOccurred, opener, [failed](QProcess::ProcessError error) {
        // Only a failed start is handled here, since finished is not emitted for it. A crash emits
        // both signals, and handling it twice would run unopened twice.
        if (error == QProcess::FailedToStart) failed();
    });
    // xdg-open exits non-zero when no application takes the file (3: no tool found, 4: the action failed).
    QObject::connect(opener, &QProcess::finished, opener, [opener, failed](int code, QProcess::ExitStatus status) {
        if (status != QProcess::NormalExit || code != 0)
            failed();
        else
            opener->deleteLater();
    });
    opener->start();
}

void DesktopServices::showWhereFileIs(const QString& what, const std::filesystem::path& path) {
    auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("Kestrune Host"),
                                QStringLiteral("No application on this computer opened %1.").arg(what));
    box->setInformativeText(QStringLiteral("It is at:\n%1").arg(QString::fromStdString(path.string())));
    box->setTextInteractionFlags(Qt::TextSelectableByMouse); // the path can be copied from here
    // Nothing else owns the box: show() does not block, so it must delete itself when closed.
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Closing this box must not count as closing the last window, which by default would quit a Qt
    // application.
    box->setAttribute(Qt::WA_QuitOnClose, false);
    box->addButton(QMessageBox::Ok);
    box->show();
    box->raise();
    box->activateWindow();
}

void DesktopServices::revealFile(const std::filesystem::path& file, std::function<void()> unopened) {
    const QUrl fileURL = QUrl::fromLocalFile(QString::fromStdString(file.string()));
    QDBusConnection bus = QDBusConnection::sessionBus();
    const QString service = QStringLiteral("org.freedesktop.FileManager1");
    if (bus.isConnected() && bus.interface()) {
        auto registered = bus.interface()->isServiceRegistered(service);
        auto activatable = bus.interface()->activatableServiceNames();
        // Either is enough: a file manager that is not running can still be started by the bus
        // when the call arrives.
        if ((registered.isValid() && registered.value()) ||
            (activatable.isValid() && activatable.value().contains(service))) {
            QDBusMessage call = QDBusMessage::createMethodCall(service, QStringLiteral("/org/freedesktop/FileManager1"),
                                                               service, QStringLiteral("ShowItems"));
            call << QStringList{fileURL.toString()} << QString();
            // Blocks the calling thread for up to 5 seconds. An error or timeout is not a
            // ReplyMessage, so control falls through to opening the folder.
            QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
            if (reply.type() == QDBusMessage::ReplyMessage) return;
        }
    }
    openFile(file.parent_path(), std::move(unopened));
}

} // namespace kestrune
