/*
 * Turns the host model's state into the tray menu. snapshot() copies the model into plain values,
 * items() maps those to a list of Item values without touching a QMenu, and populate() makes
 * actions from the list. rebuild() runs the three in that order at construction and each time the
 * menu is about to show. A click or a matching key press comes back as an Item to perform(), which
 * calls the model or one of the services.
 */
#include "KestruneHost/App/Qt/HostMenu.hpp"

#include "KestruneHost/App/Diagnostics.hpp"
#include "KestruneHost/App/Qt/DesktopServices.hpp"
#include "KestruneHost/App/Qt/HostFonts.hpp"
#include "KestruneHost/App/Qt/PairingPanel.hpp"
#include "KestruneHost/App/Qt/TrayIconRenderer.hpp"
#include "KestruneKit/Secure/DeviceIdentity.hpp"
#include "KestruneVersion.hpp"

#include <QApplication>
#include <QDateTime>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionMenuItem>
#include <QUrl>
#include <QWidgetAction>

#include <algorithm>
#include <cmath>

namespace kestrune {

namespace {

QString text(const std::string& value) {
    return QString::fromStdString(value);
}

QFont fontFor(HostMenu::Style style) {
    if (style == HostMenu::Style::metrics) return monospacedFont(12);
    if (style == HostMenu::Style::warningLine) return systemFont(12);
    return systemFont(13);
}

// A status colour as text on a menu, which styles paint in the palette's base or window colour.
QColor onMenu(const HostPalette::Color& color, const QPalette& palette) {
    // The colour is adjusted against Base first and the result then against Window, because it is
    // not known which of the two the style paints behind menu items. The second pass has the last
    // word.
    const QColor onBase = readableColor(color, palette.color(QPalette::Base));
    return readableColor(
        {static_cast<uint8_t>(onBase.red()), static_cast<uint8_t>(onBase.green()), static_cast<uint8_t>(onBase.blue())},
        palette.color(QPalette::Window));
}

QColor colorFor(HostMenu::Style style, const QPalette& palette) {
    // There is no default case, so a compiler that checks enum switches can report a new style
    // left out here.
    switch (style) {
    case HostMenu::Style::alertLine:
        return onMenu(HostPalette::failed, palette);
    case HostMenu::Style::warningLine:
        return onMenu(HostPalette::degraded, palette);
    case HostMenu::Style::countdown:
        return onMenu(HostPalette::pairing, palette);
    case HostMenu::Style::caption:
    case HostMenu::Style::metrics:
        return secondaryLabelColor(palette);
    case HostMenu::Style::status:
    case HostMenu::Style::plain:
        break;
    }
    return labelColor(palette);
}

// A styled line in the menu, drawn by the style as a menu item is (so its text starts where the others' do) in
// its own font and colour; an enabled one acts when clicked, as a menu item does.
class StyledLine : public QLabel {
public:
    StyledLine(QAction* action, QMenu* menu, const QColor& color) : QLabel(menu), action_(action), menu_(menu) {
        // Styles differ in the role and group they take for item text, so each of these gets the
        // same colour and the line looks alike whether the menu is active or not.
        QPalette own = palette();
        for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
            for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
                own.setColor(group, role, color);
        setPalette(own);
    }

    // The style computes the size it would give a menu item with this text, so the line gets the
    // same padding as the ordinary items around it.
    QSize sizeHint() const override {
        QStyleOptionMenuItem option = itemOption();
        QFontMetrics metrics(font());
        // The variable `text` is already in scope in its own initialiser, so the label's text
        // needs the qualified name.
        const QSize text(metrics.horizontalAdvance(QLabel::text()), metrics.height());
        return style()->sizeFromContents(QStyle::CT_MenuItem, &option, text, menu_);
    }
    // Keeps a layout from squeezing the line below the size of a menu item.
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        QStyleOptionMenuItem option = itemOption();
        style()->drawControl(QStyle::CE_MenuItem, &option, &painter, menu_);
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (action_->isEnabled() && event->button() == Qt::LeftButton) {
            // The menu closes first, so its popup is out of the way of whatever the action opens.
            // Closing does not rebuild the menu, which happens on aboutToShow, so action_ is still
            // there to trigger.
            menu_->close();
            action_->trigger();
        }
    }

private:
    // Both sizeHint() and paintEvent() take their option from here, so the measured item and the
    // drawn one agree.
    QStyleOptionMenuItem itemOption() const {
        QStyleOptionMenuItem option;
        option.initFrom(this);
        option.rect = rect();
        // Drawn as enabled and never highlighted: the line keeps its colour, as a disabled item would not.
        option.state = QStyle::State_Enabled;
        option.menuItemType = QStyleOptionMenuItem::Normal;
        option.checkType = QStyleOptionMenuItem::NotCheckable;
        option.text = text();
        option.font = font();
        option.maxIconWidth = 0;
        option.reservedShortcutWidth = 0;
        return option;
    }

    // Both pointers are borrowed: the action holds this label as its default widget, and the menu
    // is its first parent.
    QAction* action_;
    QMenu* menu_;
};

} // namespace

HostMenu::Item HostMenu::Item::line(QString title, Style style, bool enabled, Action action) {
    Item item;
    item.title = std::move(title);
    item.style = style;
    item.enabled = enabled;
    item.action = action;
    return item;
}

HostMenu::Item HostMenu::Item::command(QString title, Action action, bool enabled, QString shortcut) {
    Item item;
    item.title = std::move(title);
    item.action = action;
    item.enabled = enabled;
    item.shortcut = std::move(shortcut);
    return item;
}

HostMenu::Item HostMenu::Item::separatorItem() {
    Item item;
    // populate() tests this flag first and reads none of the item's other fields.
    item.separator = true;
    return item;
}

HostMenu::Snapshot HostMenu::snapshot(const HostModel& model, const Updater* updater) {
    Snapshot s;
    s.version = QStringLiteral(KESTRUNE_VERSION);
    s.build = QStringLiteral(KESTRUNE_BUILD_VERSION);
    if (s.version.isEmpty()) s.version = QStringLiteral("?");
    if (s.build.isEmpty()) s.build = QStringLiteral("?");
    s.listenerStatus = model.listenerStatus();
    s.listenerFailed = model.listenerFailed();
    s.sessionStatus = model.sessionStatus();
    s.lastReport = model.lastReport();
    s.isStreaming = model.isStreaming();
    s.coexistenceNotice = model.coexistenceNotice();
    s.pairingOpen = model.pairingOpen();
    s.pairingRemaining = model.pairingRemaining();
    // A model without permissions or pairings leaves these empty, and items() then shows no
    // permission warnings and "No iPads paired yet."
    if (model.permissions()) s.permissions = model.permissions()->state;
    if (model.pairings()) s.pairedIPads = model.pairings()->allRecords();
    // Without an updater the menu's update command is greyed out.
    s.canCheckForUpdates = updater && updater->canCheck();
    return s;
}

// Works from the snapshot alone, apart from the locale and time zone used for dates, so the list
// can be made without a model or a menu.
std::vector<HostMenu::Item> HostMenu::items(const Snapshot& s) {
    std::vector<Item> items;
    const auto screen = s.permissions.find(HostPermission::screenRecording);
    // Only an explicit false counts as denied; a permission missing from the snapshot raises no
    // alarm.
    const bool screenDenied = screen != s.permissions.end() && !screen->second;

    // Header.
    items.push_back(
        Item::line(QStringLiteral("Kestrune Host ") + s.version + QStringLiteral(" (") + s.build + QStringLiteral(")"),
                   Style::caption));
    // A denied screen recording takes the place of the listener's status line, failed or not, and
    // is clickable.
    if (screenDenied)
        items.push_back(Item::line(QStringLiteral("Screen Recording is off — Kestrune cannot capture."),
                                   Style::alertLine, true, Action::fixScreenRecording));
    else
        items.push_back(Item::line(text(s.listenerStatus), s.listenerFailed ? Style::alertLine : Style::caption));
    for (auto permission : allHostPermissions) {
        auto entry = s.permissions.find(permission);
        // Screen recording has its own line above. A permission that is granted, or about which
        // nothing is known, gets none.
        if (permission == HostPermission::screenRecording || entry == s.permissions.end() || entry->second) continue;
        // Whatever is not accessibility gets the input monitoring text, so another permission in
        // allHostPermissions needs a branch of its own.
        QString title = permission == HostPermission::accessibility
                            ? QStringLiteral("Accessibility is off — Your iPad's taps and typing will not reach "
                                             "this computer.")
                            : QStringLiteral("Input Monitoring is off — Some keyboard shortcuts will not reach this "
                                             "computer.");
        Item item = Item::line(title, Style::warningLine, true, Action::fixPermission);
        // The fixPermission action is shared by several lines; this tells perform() which
        // permission was meant.
        item.permission = permission;
        items.push_back(item);
    }
    items.push_back(Item::separatorItem());

    // Session.
    items.push_back(Item::line(text(s.sessionStatus), Style::status));
    // Both tests are needed: without the second, a report left from an ended stream would pass for
    // a live one.
    if (s.lastReport && s.isStreaming) {
        const auto& report = *s.lastReport;
        // A median of 8.24 ms, 59.7 fps and 12.31 Mbps reads "Latency p50 8.2 ms · 60 fps · 12.3
        // Mbps".
        items.push_back(Item::line(QString::asprintf("  Latency p50 %.1f ms · %.0f fps · %.1f Mbps", report.total.p50,
                                                     report.fps(), report.megabitsPerSecond),
                                   Style::metrics));
    }
    if (s.coexistenceNotice)
        items.push_back(Item::line(QStringLiteral("Took over another virtual display (") + text(*s.coexistenceNotice) +
                                       QStringLiteral(")"),
                                   Style::warningLine));
    if (s.isStreaming) items.push_back(Item::command(QStringLiteral("Disconnect"), Action::disconnect));
    items.push_back(Item::separatorItem());

    // Pairing.
    if (s.pairingOpen) {
        // Time that has run out shows as 0:00, and the upper bound keeps the cast to a 64-bit
        // integer in range.
        double remaining = std::clamp(s.pairingRemaining, 0.0, 1e9);
        // Rounded up, so 0:00 appears only when no time is left: 0.3 s shows as 0:01, 59.2 s as
        // 1:00 and 125 s as 2:05.
        auto seconds = static_cast<int64_t>(std::ceil(remaining));
        items.push_back(Item::line(QString::asprintf("Pairing open — %lld:%02lld", static_cast<long long>(seconds / 60),
                                                     static_cast<long long>(seconds % 60)),
                                   Style::countdown));
        items.push_back(Item::command(QStringLiteral("Stop Allowing"), Action::stopPairing));
    } else {
        // Stays visible but greyed while the listener has failed or the screen cannot be captured.
        items.push_back(Item::command(QStringLiteral("Allow a New iPad to Pair…"), Action::startPairing,
                                      !s.listenerFailed && !screenDenied));
    }
    Item paired = Item::command(QStringLiteral("Paired iPads"), Action::none);
    // Sorted in a copy, as the snapshot is const. The most recently seen iPad comes first, and
    // equal times keep the order of the stored records.
    auto records = s.pairedIPads;
    std::stable_sort(records.begin(), records.end(),
                     [](const PairingRecord& a, const PairingRecord& b) { return a.lastSeen > b.lastSeen; });
    // The placeholder also keeps the submenu from being empty, which would make populate() add a
    // plain command here.
    if (records.empty()) paired.submenu.push_back(Item::line(QStringLiteral("No iPads paired yet."), Style::caption));
    for (const auto& record : records) {
        Item iPad = Item::command(pairedIPadName(record, records), Action::none);
        iPad.record = record;
        // lastSeen counts seconds from the reference date, so the offset turns it into Unix time.
        // Rounding down keeps a time before the reference date in its own second: -0.5 becomes -1,
        // not 0. The result is in local time.
        auto seen =
            QDateTime::fromSecsSinceEpoch(static_cast<qint64>(std::floor(record.lastSeen.secondsSinceReferenceDate)) +
                                          WallDate::referenceUnixSeconds);
        QLocale locale;
        // The second line of the item: its fingerprint and when it was last seen.
        Item detail =
            Item::line(text(DeviceIdentity::formatted(record.fingerprint)) + QStringLiteral("  ·  ") +
                           QStringLiteral("Last connected ") + locale.toString(seen.date(), QLocale::ShortFormat) +
                           QStringLiteral(" ") + locale.toString(seen.time(), QLocale::ShortFormat),
                       Style::metrics);
        iPad.submenu.push_back(detail);
        Item unpair = Item::command(QStringLiteral("Unpair"), Action::unpair);
        // The item carries the whole record, so Unpair acts on the iPad the user saw even if the
        // stored pairings change while the menu is open.
        unpair.record = record;
        iPad.submenu.push_back(unpair);
        // Added as a copy, so its submenu has to be complete by now; the same holds for `paired`
        // below.
        paired.submenu.push_back(iPad);
    }
    items.push_back(paired);
    items.push_back(Item::separatorItem());

    // Application.
    items.push_back(Item::command(QStringLiteral("Settings…"), Action::settings, true, QStringLiteral("Ctrl+,")));
    items.push_back(Item::command(QStringLiteral("Open Log"), Action::openLog));
    items.push_back(Item::command(QStringLiteral("Collect Diagnostics…"), Action::collectDiagnostics));
    items.push_back(Item::command(QStringLiteral("Check for Updates…"), Action::checkForUpdates, s.canCheckForUpdates));
    items.push_back(Item::separatorItem());
    items.push_back(Item::command(QStringLiteral("Quit Kestrune Host"), Action::quit, true, QStringLiteral("Ctrl+Q")));
    return items;
}

// Replaces the menu's whole content and calls itself for submenus. The trigger is passed down, so
// a click at any depth ends in the same function.
void HostMenu::populate(QMenu* menu, const std::vector<Item>& items, const std::function<void(const Item&)>& trigger) {
    // clear() drops the actions but not the submenus of the last opening, which are children of the menu.
    for (QMenu* old : menu->findChildren<QMenu*>(QString(), Qt::FindDirectChildrenOnly)) {
        // Detached at once, so that searches of the menu's children no longer find it, but deleted
        // only from the event loop, when code still running in it has returned.
        old->setParent(nullptr);
        old->deleteLater();
    }
    menu->clear();
    for (const auto& item : items) {
        if (item.separator) {
            menu->addSeparator();
            continue;
        }
        QAction* action = nullptr;
        // A submenu is looked at before the style, so an item with children becomes an ordinary
        // submenu entry whatever its style.
        if (!item.submenu.empty()) {
            auto* sub = new QMenu(item.title, menu);
            populate(sub, item.submenu, trigger);
            action = sub->menuAction();
            menu->addAction(action);
        } else if (item.style != Style::plain) {
            auto* widgetAction = new QWidgetAction(menu);
            // The colour is taken from the palette now, so a change of theme shows at the next
            // rebuild.
            auto* label = new StyledLine(widgetAction, menu, colorFor(item.style, menu->palette()));
            label->setText(item.title);
            // Without this, QLabel could take a title containing tags for rich text.
            label->setTextFormat(Qt::PlainText);
            label->setFont(fontFor(item.style));
            // The action takes ownership of the label here.
            widgetAction->setDefaultWidget(label);
            action = widgetAction;
            menu->addAction(action);
        } else {
            action = menu->addAction(item.title);
        }
        // A widget action shows only its label; the text is set as well so that code reading the
        // menu's actions finds the title.
        action->setText(item.title);
        // A submenu must be enabled to be opened, even if its item is not.
        action->setEnabled(item.enabled || !item.submenu.empty());
        action->setProperty("kestruneStyle", static_cast<int>(item.style));
        if (!item.shortcut.isEmpty()) action->setShortcut(QKeySequence(item.shortcut));
        // Items without an action stay unconnected. The lambda copies the item and the trigger,
        // because the list made in rebuild() is gone by the time of a click.
        if (item.action != Action::none)
            QObject::connect(action, &QAction::triggered, menu, [trigger, item] { trigger(item); });
    }
}

// Adds the fingerprint only where another record, told apart by its public key, would show the
// same name. With two iPads shown as "iPad" and one as "Studio", the first two get their
// fingerprints and "Studio" stays as it is. Display names are compared, not stored ones, because
// they are what the user has to tell apart.
QString HostMenu::pairedIPadName(const PairingRecord& record, const std::vector<PairingRecord>& paired) {
    QString name = PairingPanel::displayName(text(record.name));
    const bool shared = std::any_of(paired.begin(), paired.end(), [&](const PairingRecord& other) {
        return other.publicKey != record.publicKey && PairingPanel::displayName(text(other.name)) == name;
    });
    if (!shared) return name;
    return name + QStringLiteral("  ·  ") + text(DeviceIdentity::formatted(record.fingerprint));
}

QString HostMenu::unpairMessage(const PairingRecord& record, const std::vector<PairingRecord>& paired) {
    const QString name = PairingPanel::displayName(text(record.name));
    // A difference from the plain name is the sign that the name is shared. The question is then
    // “iPad” in quotes followed by the fingerprint in brackets, otherwise the quoted name alone.
    const QString shown = pairedIPadName(record, paired);
    // The fingerprint, where it tells equal names apart, stays outside the quotes: it is not part of the name.
    return QStringLiteral("Unpair “") + name + QStringLiteral("”") +
           (shown == name
                ? QString()
                : QStringLiteral(" (") + text(DeviceIdentity::formatted(record.fingerprint)) + QStringLiteral(")")) +
           QStringLiteral("?");
}

std::unique_ptr<QMessageBox> HostMenu::unpairAlert(const QString& message) {
    auto alert = std::make_unique<QMessageBox>(QMessageBox::Warning, QStringLiteral("Kestrune Host"), message);
    alert->setInformativeText(unpairInformativeText());
    // Unpairing cannot be undone: Return and Escape both cancel, and Unpair looks like what it does.
    QPushButton* unpair = alert->addButton(QStringLiteral("Unpair"), QMessageBox::DestructiveRole);
    // The code that runs the alert recognises the answer by this name, so the two must change
    // together.
    unpair->setObjectName(QStringLiteral("unpair"));
    QPalette destructive = unpair->palette();
    // The failure colour is adjusted to the button's own background, which need not match the
    // dialog's.
    destructive.setColor(QPalette::ButtonText, readableColor(HostPalette::failed, destructive.color(QPalette::Button)));
    unpair->setPalette(destructive);
    // An auto-default button would answer to Return once it has the focus.
    unpair->setAutoDefault(false);
    QPushButton* cancel = alert->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    alert->setDefaultButton(cancel);
    alert->setEscapeButton(cancel);
    return alert;
}

QString HostMenu::unpairInformativeText() {
    return QStringLiteral("It will have to pair again from the start, comparing a new six-digit code.\n\n"
                          "Any session it has open right now will end immediately.");
}

HostMenu::HostMenu(std::shared_ptr<HostModel> model, Services services)
    : model_(std::move(model)), services_(std::move(services)), menu_(new QMenu) {
    // Rebuilding at each opening keeps the countdown and the status lines current; a menu that
    // stays open is not refreshed by this.
    QObject::connect(menu_, &QMenu::aboutToShow, this, [this] { rebuild(); });
    rebuild(); // a tray shows the menu it was given, before aboutToShow on some desktops
}

HostMenu::~HostMenu() {
    // The menu has no parent, and a QSystemTrayIcon does not take ownership of its context menu,
    // so it is deleted here.
    delete menu_;
}

void HostMenu::rebuild() {
    const std::vector<Item> built = items(snapshot(*model_, services_.updater.get()));
    populate(menu_, built, [this](const Item& item) { perform(item); });
    // Kept for eventFilter(), which sees only key presses and not actions. Top-level items
    // suffice, since items() gives none in a submenu a shortcut.
    shortcuts_.clear();
    for (const Item& item : built)
        if (!item.shortcut.isEmpty()) shortcuts_.push_back(item);
    // An open menu takes the keyboard, and a shortcut of its own items never reaches them there.
    menu_->installEventFilter(this);
    // The submenus are new after each populate(), and findChildren() reaches nested ones too.
    // Installing the filter again on menu_ itself does not make it run twice.
    for (QMenu* sub : menu_->findChildren<QMenu*>())
        sub->installEventFilter(this);
}

bool HostMenu::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress) return QObject::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    // The combination includes the modifiers, so Ctrl+Q matches the quit item while Q alone goes
    // on to the menu.
    const QKeySequence pressed(key->keyCombination());
    for (const Item& item : shortcuts_) {
        // The key path skips the QAction, so a disabled item has to be ruled out here.
        if (!item.enabled || QKeySequence(item.shortcut) != pressed) continue;
        menu_->close(); // closes the submenus with it
        perform(item);
        // Reporting the key as handled keeps the menu from acting on it too.
        return true;
    }
    return QObject::eventFilter(watched, event);
}

// Clicks and shortcuts both end here. Each service is tested before use, so one left unset makes
// its command do nothing.
void HostMenu::perform(const Item& item) {
    switch (item.action) {
    case Action::none:
        return;
    case Action::startPairing:
        model_->openPairingWindow();
        return;
    case Action::stopPairing:
        model_->closePairingWindow();
        return;
    case Action::disconnect:
        model_->disconnect();
        return;
    case Action::openLog:
        if (services_.openFile) {
            const std::filesystem::path log = Diagnostics::hostLogURL();
            services_.openFile(log, [log] { DesktopServices::showWhereFileIs(QStringLiteral("the log"), log); });
        }
        return;
    case Action::collectDiagnostics:
        if (services_.collectDiagnostics) services_.collectDiagnostics();
        return;
    case Action::checkForUpdates:
        if (services_.updater) services_.updater->checkForUpdates();
        return;
    case Action::settings:
        if (services_.showSettings) services_.showSettings();
        return;
    case Action::fixScreenRecording:
        if (services_.explainer) {
            // The explainer may still be open when the model goes away, and its callback must not
            // keep the model alive. Calling onChange on close lets the listener look at the state
            // again.
            std::weak_ptr<HostModel> weak = model_;
            services_.explainer->present([weak] {
                if (auto model = weak.lock(); model && model->onChange) model->onChange();
            });
        }
        return;
    case Action::quit:
        if (services_.quit) services_.quit();
        return;
    case Action::fixPermission:
        // An item without a permission does nothing.
        if (item.permission) requestPermission(*item.permission);
        return;
    case Action::unpair:
        // The tests run from left to right: no record or no way to ask means no unpairing, and the
        // model is touched only after a yes. The other records are read afresh for the message, so
        // a name shared since the menu was built still gets its fingerprint.
        if (item.record && services_.confirmUnpair &&
            services_.confirmUnpair(*item.record,
                                    unpairMessage(*item.record, model_->pairings() ? model_->pairings()->allRecords()
                                                                                   : std::vector<PairingRecord>{})))
            model_->unpair(*item.record);
        return;
    }
}

void HostMenu::requestPermission(HostPermission permission) {
    // The X desktop has no prompt to raise: the grant is read again a second later, as after a prompt.
    std::weak_ptr<HostModel> weak = model_;
    // Copied, because the menu may be gone when the delayed call runs; for the same reason the
    // lambda captures no `this`.
    auto open = services_.openURL;
    services_.mainQueue->postAfter(std::chrono::seconds(1), [weak, permission, open] {
        auto model = weak.lock();
        if (!model || !model->permissions()) return;
        // Refreshed before the test, so a permission granted within that second opens no settings
        // page.
        model->permissions()->refresh();
        if (model->permissions()->granted(permission) == false && open) {
            auto url = settingsURL(permission);
            // The length is passed along, so the conversion does not rely on a terminating zero.
            open(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())));
        }
    });
}

} // namespace kestrune
