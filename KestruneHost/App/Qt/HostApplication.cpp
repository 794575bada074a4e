/*
 * Builds the tray host and takes it down again. launch() makes the model first, then the updater,
 * the menu and the tray icon on top of it, and starts the model and updater last. State changes
 * come back through the model's onChange, which redraws the icon. Windows pass an application-wide
 * event filter that puts them on the screen homeScreen() picks. The menu's Quit and the
 * termination signals meet in quit(), which gives an open session a bounded time to end before
 * finishQuitting() leaves the event loop.
 */
#include "KestruneHost/App/Qt/HostApplication.hpp"

#include "KestruneHost/App/Diagnostics.hpp"
#include "KestruneHost/App/Qt/DesktopServices.hpp"
#include "KestruneHost/App/Qt/HostMenu.hpp"
#include "KestruneHost/App/Qt/PairingPanel.hpp"
#include "KestruneHost/App/Qt/QtMainQueue.hpp"
#include "KestruneHost/App/Qt/ScreenRecordingWindow.hpp"
#include "KestruneHost/App/Qt/SettingsWindow.hpp"
#include "KestruneHost/App/Qt/TrayIconRenderer.hpp"
#include "KestruneHost/App/Qt/UpdateDialog.hpp"
#include "KestruneHost/Session/HostLog.hpp"
#include "KestrunePlatform/Desktop/FeedUpdateBackend.hpp"
#include "KestrunePlatform/Events/XTestEventPoster.hpp"
#include "KestruneVersion.hpp"

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrune {

namespace {

// The signal handler writes to index 1 and the socket notifier reads index 0. It is global because
// a signal handler is given no context pointer, and it holds -1 until handleTerminationSignals()
// makes the pair.
int signalPipe[2] = {-1, -1};

void onTerminationSignal(int number) {
    // write() may change errno while the interrupted code is about to read it, so the old value is
    // put back before returning.
    const int saved = errno;
    unsigned char byte = static_cast<unsigned char>(number);
    // Only an async-signal-safe write here; the work happens on the event loop.
    [[maybe_unused]] ssize_t ignored = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}

// Blocks in a nested event loop until the alert is answered. The answer is recognised by the
// object name that unpairAlert() gives its button, and an alert closed without a clicked button
// counts as no. The record goes unused because the message already names the iPad.
bool confirmUnpair(const PairingRecord&, const QString& message) {
    auto alert = HostMenu::unpairAlert(message);
    alert->raise();
    alert->activateWindow();
    alert->exec();
    return alert->clickedButton() && alert->clickedButton()->objectName() == QStringLiteral("unpair");
}

// Matches by prefix, so a screen the desktop calls "Kestrune iPad 2" counts as a tablet's as well.
bool isTabletScreen(const QScreen* screen) {
    return screen->name().startsWith(QLatin1String(HostApplication::tabletScreenName));
}

// The host's own windows (panel, alerts, settings, explainer, update dialog) open on the home screen and come
// back to it when the screen they are on goes away; menus, the tray's own window and the test pattern (which
// belongs on the tablet's screen) are left alone.
class HomeScreenKeeper : public QObject {
public:
    // The owner is the QObject parent and deletes the keeper. The tray's position is asked for at
    // each placement, so a moved icon is followed.
    HomeScreenKeeper(QObject* owner, std::function<QRect()> tray) : QObject(owner), tray_(std::move(tray)) {
        qApp->installEventFilter(this);
        // A window belongs to the lost screen if its frame overlaps it or its native window is
        // still assigned to it. Hidden windows are skipped, since the Show filter places them when
        // they next appear.
        connect(qApp, &QGuiApplication::screenRemoved, this, [this](QScreen* gone) {
            for (QWidget* window : QApplication::topLevelWidgets())
                if (isHostWindow(window) && window->isVisible() &&
                    (window->frameGeometry().intersects(gone->geometry()) ||
                     (window->windowHandle() && window->windowHandle()->screen() == gone)))
                    place(window, gone);
        });
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show && watched->isWidgetType()) {
            auto* window = static_cast<QWidget*>(watched);
            if (isHostWindow(window)) {
                place(window, nullptr);
                // A dialog settles its size while it shows: look again once it has.
                QTimer::singleShot(0, this, [this, shown = QPointer<QWidget>(window)] {
                    if (shown && shown->isVisible()) place(shown, nullptr);
                });
            }
        }
        // The filter only observes: the base class returns false, so the Show event still reaches
        // the window.
        return QObject::eventFilter(watched, event);
    }

private:
    static bool isHostWindow(QWidget* widget) {
        if (!widget->isWindow()) return false;
        const Qt::WindowType type = widget->windowType();
        // Menus and tooltips have the popup and tooltip window types and drop out here.
        if (type != Qt::Window && type != Qt::Dialog && type != Qt::Tool) return false;
        if (widget->windowFlags() & Qt::X11BypassWindowManagerHint) return false;
        // These two are matched by class name, which needs no header; the tray's window is a class
        // private to Qt.
        return !widget->inherits("kestrune::TestPatternView") &&
               !QString::fromLatin1(widget->metaObject()->className()).startsWith(QLatin1String("QSystemTrayIcon"));
    }

    // With no screen leaving, a window moves only if it touches a tablet's screen or is not wholly
    // inside the home screen, so one that already sits well stays put. With a screen leaving it is
    // moved regardless.
    void place(QWidget* window, const QScreen* leaving) {
        QScreen* home = HostApplication::homeScreen(tray_(), leaving);
        if (!home) return;
        const QRect frame = window->frameGeometry();
        bool onTablet = false;
        // The home screen is left out of the test because it may itself be the tablet's, when no
        // other remains.
        for (QScreen* screen : QGuiApplication::screens())
            onTablet = onTablet || (screen != home && isTabletScreen(screen) && frame.intersects(screen->geometry()));
        if (!leaving && !onTablet && home->geometry().contains(frame)) return;
        // A widget has no window handle until its native window exists.
        if (window->windowHandle()) window->windowHandle()->setScreen(home);
        const QRect area = home->availableGeometry();
        // The limit serves only the centring and does not resize the window: an oversized one
        // starts near the area's corner, not far outside it. A 900x700 frame in a 1920x1080 area
        // at the origin, whose centre is (959, 539), goes to (509, 189).
        const QSize size = frame.size().boundedTo(area.size());
        window->move(area.center().x() - size.width() / 2, area.center().y() - size.height() / 2);
    }

    std::function<QRect()> tray_;
};

} // namespace

QScreen* HostApplication::homeScreen(const QRect& tray, const QScreen* leaving) {
    std::vector<QScreen*> candidates;
    // A screen being removed may still be listed, so it is filtered out by pointer.
    for (QScreen* screen : QGuiApplication::screens())
        if (screen != leaving) candidates.push_back(screen);
    if (candidates.empty()) return nullptr;
    std::vector<QScreen*> desktop;
    for (QScreen* screen : candidates)
        if (!isTabletScreen(screen)) desktop.push_back(screen);
    if (desktop.empty()) return candidates.front(); // the tablet's screen is the only one
    // An empty rectangle, which the keeper's callback gives once the tray icon is gone, falls
    // through to the primary screen.
    if (tray.isValid() && !tray.isEmpty())
        for (QScreen* screen : desktop)
            if (screen->geometry().contains(tray.center())) return screen;
    QScreen* primary = QGuiApplication::primaryScreen();
    // The primary screen may be the tablet's or the one leaving, so it counts only if it survived
    // both filters.
    if (std::find(desktop.begin(), desktop.end(), primary) != desktop.end()) return primary;
    return desktop.front();
}

HostApplication::HostApplication(Wiring wiring) : wiring_(std::move(wiring)) {}

HostApplication::~HostApplication() {
    // The default actions come back before the notifier, a child of this object, is destroyed. A
    // later signal then ends the process instead of writing to a socket nobody reads.
    if (signalNotifier_) {
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
    }
    // model() hands out shared pointers, so the model may outlive this object, while the callback
    // captures `this`.
    if (model_) model_->onChange = nullptr;
    // The tray shows the menu, the menu holds the model: in that order.
    delete tray_;
    menu_.reset();
}

bool HostApplication::underTestSwitch() {
    return std::getenv(testSwitchVariable) != nullptr;
}

bool HostApplication::launch() {
    if (underTestSwitch()) return false;
    mainQueue_ = std::make_shared<QtMainQueue>();

    HostModel::Dependencies given;
    given.mainQueue = mainQueue_;
    given.displays = wiring_.displays;
    given.pairingPanel = std::make_shared<QtPairingPanelPresenter>();
    if (wiring_.adjust) wiring_.adjust(given);
    auto dependencies = HostModel::standardDependencies(std::move(given));
    // Kept because the dependencies are moved into the model below, while the settings window
    // still needs the settings.
    settings_ = dependencies.settings;
    if (!dependencies.explainer) {
        // The explainer's callbacks hold the probe itself, as `dependencies` is moved from before
        // they run.
        auto probe = dependencies.permissionProbe;
        dependencies.explainer = std::make_shared<QtScreenRecordingExplainer>(ScreenRecordingWindow::Services{
            mainQueue_, [probe] { return probe->probe().screenRecording; }, nullptr,
            [](const QString& url) { DesktopServices::openURL(url); }, [probe] { return probe->captureObstacle(); }});
    }
    auto explainer = dependencies.explainer;
    if (wiring_.makeSessionFactory && !dependencies.makeSession) {
        // The factory is stored in the model's dependencies; a weak pointer keeps it from
        // prolonging the explainer's life. model_ is still null here and is read only when the
        // explainer closes.
        std::weak_ptr<ScreenRecordingExplainer> weakExplainer = explainer;
        dependencies.makeSession = wiring_.makeSessionFactory({mainQueue_, [this, weakExplainer] {
                                                                   // The model hears of the explainer's close like the
                                                                   // menu's own request.
                                                                   if (auto shown = weakExplainer.lock())
                                                                       shown->present([this] {
                                                                           if (model_ && model_->onChange)
                                                                               model_->onChange();
                                                                       });
                                                               }});
    }
    model_ = HostModel::create(std::move(dependencies));

    auto backend = std::make_shared<FeedUpdateBackend>(wiring_.updateFeedURL, KESTRUNE_VERSION,
                                                       [queue = mainQueue_](const UpdateBackend::Outcome& outcome) {
                                                           if (outcome.kind == UpdateBackend::Outcome::Case::failed)
                                                               hostLog("host: update check failed — " + outcome.detail);
                                                           // Posting opens the dialog on the main queue
                                                           // whichever thread reports the outcome. The queue is
                                                           // captured as a shared pointer, so the callback does
                                                           // not need this object.
                                                           queue->post([outcome] { UpdateDialog::show(outcome); });
                                                       });
    updater_ = std::make_shared<Updater>(mainQueue_, backend);

    HostMenu::Services services;
    services.mainQueue = mainQueue_;
    services.updater = updater_;
    services.explainer = explainer;
    services.showSettings = [this] { SettingsWindow::show({model_, settings_, [this] { collectDiagnostics(); }}); };
    services.collectDiagnostics = [this] { collectDiagnostics(); };
    services.openURL = [](const QString& url) { DesktopServices::openURL(url); };
    services.openFile = DesktopServices::openFile;
    services.quit = [this] { quit(); };
    services.confirmUnpair = confirmUnpair;
    menu_ = std::make_unique<HostMenu>(model_, std::move(services));

    // It has no parent, because the destructor must delete it before the menu it shows and not
    // with the other children.
    tray_ = new QSystemTrayIcon;
    tray_->setContextMenu(menu_->menu());
    // A left click opens the same menu, as the status item does.
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Trigger is the plain click. The context click is left to setContextMenu(), so the menu
        // is not opened twice.
        if (reason == QSystemTrayIcon::Trigger) menu_->menu()->popup(QCursor::pos());
    });
    // The keeper is a child of this object and outlives the tray icon, which the destructor's body
    // deletes. The QPointer turns null then and the callback returns an empty rectangle.
    new HomeScreenKeeper(this, [tray = QPointer<QSystemTrayIcon>(tray_)] { return tray ? tray->geometry() : QRect(); });
    icon_ = new TrayIconRenderer(tray_);
    icon_->render();
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        hostLog("host: no system tray on this desktop — serving without an icon");
    tray_->show();

    // A shared pointer in the model's own callback would be a cycle, and the model would never be
    // freed.
    std::weak_ptr<HostModel> weak = model_;
    model_->onChange = [this, weak] {
        auto model = weak.lock();
        if (!model || !icon_) return;
        HostState state = model->state();
        // Not every change alters the state, so the icon is redrawn only when it differs.
        if (icon_->state == state) return;
        icon_->state = state;
        icon_->render();
    };
    // The icon may begin with another state than the model's, and no callback reports that
    // difference.
    if (icon_->state != model_->state()) {
        icon_->state = model_->state();
        icon_->render();
    }
    // Started only now, so that changes made while starting find the callback in place.
    model_->start();
    updater_->start();
    return true;
}

void HostApplication::collectDiagnostics() {
    Diagnostics::collect(Diagnostics::standard([](const std::filesystem::path& archive) {
        DesktopServices::revealFile(archive, [archive] {
            DesktopServices::showWhereFileIs(QStringLiteral("the diagnostics archive"), archive);
        });
    }));
}

void HostApplication::handleTerminationSignals() {
    // A second pair would replace the descriptors that the installed handler and the notifier
    // already use.
    if (signalNotifier_) return;
    // Non-blocking matters at both ends: the handler cannot hang on a full buffer, and the reading
    // loop stops once the socket is empty. On failure the signals keep their current action.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalPipe) != 0) {
        hostLog("host: cannot watch for SIGINT and SIGTERM");
        return;
    }
    signalNotifier_ = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(signalNotifier_, &QSocketNotifier::activated, this, [this] {
        unsigned char byte = 0;
        // Takes all waiting bytes and ignores their values, so signals that arrive together make a
        // single quit() call. One that arrives later makes the second call, which skips the wait.
        while (::read(signalPipe[0], &byte, 1) == 1) {
        }
        quit();
    });
    // Installed after the pair and the notifier exist, so the handler never writes to descriptor
    // -1.
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    // Interrupted system calls that can be restarted resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

void HostApplication::quit() {
    if (quitting_) {
        finishQuitting();
        return;
    }
    quitting_ = true;
    if (!model_ || !model_->session()) {
        finishQuitting();
        return;
    }
    // The session says goodbye and takes its display down on this loop; wait for its end, bounded.
    model_->disconnect();
    auto* poll = new QTimer(this);
    poll->setInterval(20);
    auto waited = std::make_shared<int>(0);
    connect(poll, &QTimer::timeout, this, [this, poll, waited] {
        *waited += 20;
        // Time is counted in ticks, not read from a clock: with 20 ms a tick, the 150th reaches
        // 3000 and ends the wait even if the session is still there.
        if (model_->session() && *waited < quitGraceMilliseconds) return;
        poll->stop();
        finishQuitting();
    });
    poll->start();
}

void HostApplication::finishQuitting() {
    // A second quit() can get here while the poll timer still runs, and the timer's own call must
    // then do nothing.
    if (finished_) return;
    finished_ = true;
    XTestEventPoster::releaseAllPosters();
    if (wiring_.restoreDisplays) wiring_.restoreDisplays();
    // Flushed after the cleanup, so that anything logged by those steps is included.
    hostLogFlush();
    QCoreApplication::quit();
}

} // namespace kestrune
