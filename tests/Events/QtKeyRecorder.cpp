// A Qt Widgets application that records what it types: one focused window, the text of every key press written to
// standard output as it is handled. The keyboard probe starts it on the test display as a second application
// beside an Xlib one; Qt reads its keymap from the server through xkbcommon when it gets to the notice.
#include <QApplication>
#include <QKeyEvent>
#include <QWidget>

#include <cstdio>

namespace {

class Recorder final : public QWidget {
protected:
    void keyPressEvent(QKeyEvent* event) override {
        const QByteArray text = event->text().toUtf8();
        std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
        std::fflush(stdout);
    }
};

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    Recorder window;
    window.setFocusPolicy(Qt::StrongFocus);
    window.setGeometry(0, 0, 400, 300);
    window.show();
    // The window's id on its own line first: the probe gives it the focus and listens on it too.
    std::printf("%llu\n", static_cast<unsigned long long>(window.winId()));
    std::fflush(stdout);
    return app.exec();
}
