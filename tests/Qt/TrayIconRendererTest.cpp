// The tray icon's pixels for each state, and its re-drawing when the palette changes.
#include "KestruneHost/App/Qt/TrayIconRenderer.hpp"
#include "Qt/QtTestApplication.hpp"

#include <QPalette>
#include <QSystemTrayIcon>

#include <gtest/gtest.h>

using namespace kestrune;
using namespace kestrune::testing;

namespace {

class TrayIconRendererTest : public ::testing::Test {
protected:
    void SetUp() override { qtTestApplication(); }
};

// The pixel colour with its alpha undone.
QColor at(const QImage& image, int x, int y) {
    return image.pixelColor(x, y).toRgb();
}

bool sameRgb(const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) <= 2 && std::abs(a.green() - b.green()) <= 2 &&
           std::abs(a.blue() - b.blue()) <= 2;
}

} // namespace

TEST_F(TrayIconRendererTest, EachStateDrawsTheTintedArtworkAndItsBadge) {
    ASSERT_FALSE(TrayIconRenderer::artwork(18).isNull());
    const QColor label(20, 30, 40);
    // At 36 pixels (2x): the hole is 16 px across at the bottom right, the dot 12 px.
    const int size = 36;
    for (HostState state : allHostStates) {
        SCOPED_TRACE(iconText(state));
        QImage image = TrayIconRenderer::icon(state, label, size);
        ASSERT_EQ(image.size(), QSize(size, size));
        // The frame's left edge is the artwork, in the label colour.
        QColor edge = at(image, 3, 18);
        EXPECT_GT(edge.alpha(), 200);
        EXPECT_TRUE(sameRgb(edge, label)) << edge.name().toStdString();
        // Far from every drawn line, nothing.
        EXPECT_EQ(at(image, 18, 2).alpha(), 0);
        // The bottom frame line crosses the hole's ring: there for idle, cleared for a badge.
        QColor ring = at(image, 21, 28);
        auto badge = badgeColor(state);
        if (!badge) {
            EXPECT_GT(ring.alpha(), 200);
            continue;
        }
        EXPECT_EQ(ring.alpha(), 0);
        QColor centre = at(image, 28, 28);
        EXPECT_EQ(centre.alpha(), 255);
        EXPECT_TRUE(sameRgb(centre, toQColor(*badge))) << centre.name().toStdString();
    }
    QImage failed = TrayIconRenderer::icon(HostState::failed, label, 18);
    EXPECT_TRUE(sameRgb(at(failed, 14, 14), QColor(229, 72, 77)));
}

TEST_F(TrayIconRendererTest, WithoutArtworkNoBadgeIsDrawn) {
    QImage image = TrayIconRenderer::icon(HostState::failed, Qt::black, 18, QImage());
    EXPECT_FALSE(sameRgb(at(image, 14, 14), QColor(229, 72, 77)) && at(image, 14, 14).alpha() == 255);
    EXPECT_EQ(TrayIconRenderer::accessibilityLabel(HostState::failed), "Kestrune Host — not working");
    EXPECT_EQ(TrayIconRenderer::accessibilityLabel(HostState::idle), "Kestrune Host — idle");
}

TEST_F(TrayIconRendererTest, TheTrayFollowsTheStateAndThePalette) {
    QSystemTrayIcon tray;
    auto* renderer = new TrayIconRenderer(&tray);
    renderer->state = HostState::streaming;
    renderer->render();
    EXPECT_EQ(tray.toolTip(), "Kestrune Host — streaming");
    QImage light = tray.icon().pixmap(36, 36).toImage();
    EXPECT_TRUE(sameRgb(at(light, 28, 28), QColor(53, 192, 138)));

    const QPalette before = QApplication::palette();
    QPalette dark = before;
    dark.setColor(QPalette::WindowText, QColor(250, 250, 250));
    const int renders = renderer->renderCount();
    QApplication::setPalette(dark);
    drainEvents();
    EXPECT_EQ(renderer->renderCount(), renders + 1);
    QImage redrawn = tray.icon().pixmap(36, 36).toImage();
    EXPECT_TRUE(sameRgb(at(redrawn, 3, 18), QColor(250, 250, 250)));
    EXPECT_TRUE(sameRgb(at(redrawn, 28, 28), QColor(53, 192, 138)));
    QApplication::setPalette(before);
    drainEvents();
}
