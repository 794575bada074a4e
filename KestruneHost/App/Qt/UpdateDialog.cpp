/*
 * Turns the outcome of an update check into one sentence and shows it in a message box that nobody
 * has to hold on to. show() returns at once, and the box lives until the user closes it.
 */
#include "KestruneHost/App/Qt/UpdateDialog.hpp"

#include "KestruneHost/App/Qt/DesktopServices.hpp"
#include "KestruneVersion.hpp"

#include <QMessageBox>
#include <QPushButton>

namespace kestrune {

QString UpdateDialog::message(const UpdateBackend::Outcome& outcome) {
    switch (outcome.kind) {
    case UpdateBackend::Outcome::Case::upToDate:
        return QStringLiteral("Kestrune Host %1 is up to date.").arg(QString::fromStdString(outcome.version));
    case UpdateBackend::Outcome::Case::available:
        return QStringLiteral("Kestrune Host %1 is available. You have %2.")
            .arg(QString::fromStdString(outcome.version), QStringLiteral(KESTRUNE_VERSION));
    case UpdateBackend::Outcome::Case::failed:
        // Failure leaves the switch, so the error text below also serves as the answer for a value
        // no case names.
        break;
    }
    return QStringLiteral("Could not check for updates: %1").arg(QString::fromStdString(outcome.error));
}

void UpdateDialog::show(const UpdateBackend::Outcome& outcome) {
    auto* box = new QMessageBox(outcome.kind == UpdateBackend::Outcome::Case::failed ? QMessageBox::Warning
                                                                                     : QMessageBox::Information,
                                QStringLiteral("Kestrune Host"), message(outcome));
    // No pointer to the box is kept, so closing it must free it.
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Otherwise closing this box as the last open window could end a host that lives in the tray.
    box->setAttribute(Qt::WA_QuitOnClose, false);
    box->addButton(QMessageBox::Ok);
    if (outcome.kind == UpdateBackend::Outcome::Case::available && !outcome.pageURL.empty()) {
        QPushButton* page = box->addButton(QStringLiteral("Open Release Page"), QMessageBox::ActionRole);
        // Copied for the click handler, since the outcome is only a reference and may be gone by
        // then.
        QString url = QString::fromStdString(outcome.pageURL);
        QObject::connect(page, &QPushButton::clicked, box, [url] { DesktopServices::openURL(url); });
    }
    box->show();
    box->raise();
    box->activateWindow();
}

} // namespace kestrune
