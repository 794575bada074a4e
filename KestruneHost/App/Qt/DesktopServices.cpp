#include "KestruneHost/App/Qt/DesktopServices.hpp"

#include "KestruneHost/Session/HostLog.hpp"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QStringList>
#include <QUrl>

namespace kestrune {

void DesktopServices::openURL(const QString& url) {
    if (!QDesktopServices::openUrl(QUrl(url))) hostLog("host: could not open " + url.toStdString());
}

void DesktopServices::revealFile(const std::filesystem::path& file) {
    const QUrl fileURL = QUrl::fromLocalFile(QString::fromStdString(file.string()));
    QDBusConnection bus = QDBusConnection::sessionBus();
    const QString service = QStringLiteral("org.freedesktop.FileManager1");
    if (bus.isConnected() && bus.interface()) {
        auto registered = bus.interface()->isServiceRegistered(service);
        auto activatable = bus.interface()->activatableServiceNames();
        if ((registered.isValid() && registered.value()) ||
            (activatable.isValid() && activatable.value().contains(service))) {
            QDBusMessage call = QDBusMessage::createMethodCall(service, QStringLiteral("/org/freedesktop/FileManager1"),
                                                               service, QStringLiteral("ShowItems"));
            call << QStringList{fileURL.toString()} << QString();
            QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
            if (reply.type() == QDBusMessage::ReplyMessage) return;
        }
    }
    openURL(QUrl::fromLocalFile(QString::fromStdString(file.parent_path().string())).toString());
}

} // namespace kestrune
