/*
 * Opens a test pattern on a display and returns it as a SessionWindow that owns the Qt window
 * behind it, or null when TestPatternWindow::create gives none, so callers must check the result.
 */
#include "KestruneHost/App/Qt/QtWindowSystem.hpp"

#include "KestruneHost/App/Qt/TestPatternWindow.hpp"

namespace kestrune {

namespace {

class TestPatternSessionWindow : public SessionWindow {
public:
    explicit TestPatternSessionWindow(std::unique_ptr<TestPatternWindow> window) : window_(std::move(window)) {}
    void close() override { window_->close(); }

private:
    std::unique_ptr<TestPatternWindow> window_;
};

} // namespace

std::unique_ptr<SessionWindow> QtWindowSystem::openTestPattern(uint32_t displayID) {
    auto window = TestPatternWindow::create(displayID);
    if (!window) return nullptr;
    return std::make_unique<TestPatternSessionWindow>(std::move(window));
}

} // namespace kestrune
