/*
 * Pins down the fixed tables of the host's states and permissions, then drives the permission
 * monitor without real time or real permissions. The table tests walk the values in order and
 * check raw values, texts, colours and anchors in both directions. The monitor tests change the
 * grants in a fake probe, trigger a probe by refresh() or by advancing a manual queue, and collect
 * what onChange reports.
 */
#include "KestruneHost/App/HostState.hpp"
#include "App/HostLogCapture.hpp"
#include "Fakes/Kit/ManualQueue.hpp"
#include "KestruneHost/App/HostPermission.hpp"
#include "KestruneHost/App/PermissionMonitor.hpp"

#include <gtest/gtest.h>

using namespace kestrune;
using namespace std::chrono_literals;
using kestrune::testing::HostLogCapture;

TEST(HostState, RawValuesTextsBadgesAndOrder) {
    struct Case {
        HostState state;
        const char* text;
        std::optional<HostPalette::Color> badge;
    };
    // Position in this array is the expected raw value, because the loop indexes it with raw; a
    // new state has to be inserted at its own number.
    const Case cases[] = {
        {HostState::idle, "idle", std::nullopt},
        {HostState::pairing, "waiting for an iPad to pair", HostPalette::Color{76, 141, 255}},
        {HostState::streaming, "streaming", HostPalette::Color{53, 192, 138}},
        {HostState::microphoneOpen, "microphone open", HostPalette::Color{255, 122, 69}},
        {HostState::degraded, "degraded", HostPalette::Color{245, 194, 66}},
        {HostState::failed, "not working", HostPalette::Color{229, 72, 77}},
    };
    for (int64_t raw = 0; raw < 6; ++raw) {
        const Case& c = cases[raw];
        SCOPED_TRACE(c.text);
        EXPECT_EQ(hostStateFromRawValue(raw), c.state);
        EXPECT_EQ(rawValue(c.state), raw);
        EXPECT_STREQ(iconText(c.state), c.text);
        EXPECT_EQ(badgeColor(c.state), c.badge);
        // Comparing neighbours is enough to prove the whole order. The first state has no
        // predecessor, hence the guard.
        if (raw > 0) {
            EXPECT_LT(cases[raw - 1].state, c.state);
        }
    }
    // The nearest values outside 0 to 5 must give no state rather than a cast to an undefined one.
    EXPECT_EQ(hostStateFromRawValue(6), std::nullopt);
    EXPECT_EQ(hostStateFromRawValue(-1), std::nullopt);
    // Components are fractions of 255, about 0.898 here; the 255.0 keeps the division from being
    // done in integers.
    EXPECT_DOUBLE_EQ(HostPalette::failed.redComponent(), 229 / 255.0);
}

TEST(HostPermission, RawValuesAnchorsAndHelpLinksInCaseOrder) {
    const char* raws[] = {"screenRecording", "accessibility", "inputMonitoring"};
    const char* anchors[] = {"Privacy_ScreenCapture", "Privacy_Accessibility", "Privacy_ListenEvent"};
    // The loop length comes from allHostPermissions, so both arrays need an entry for each
    // permission, in the same order.
    for (size_t i = 0; i < allHostPermissions.size(); ++i) {
        auto permission = allHostPermissions[i];
        EXPECT_STREQ(rawValue(permission), raws[i]);
        EXPECT_EQ(hostPermissionFromRawValue(raws[i]), permission);
        EXPECT_STREQ(settingsAnchor(permission), anchors[i]);
        EXPECT_TRUE(settingsURL(permission).ends_with(std::string("#") + anchors[i]));
    }
    // Lookup is case sensitive: the capital S alone makes the name unknown.
    EXPECT_EQ(hostPermissionFromRawValue("ScreenRecording"), std::nullopt);
}

class PermissionMonitorTest : public ::testing::Test {
protected:
    std::shared_ptr<ManualQueue> queue = std::make_shared<ManualQueue>();
    std::shared_ptr<FixedPermissionProbe> probe =
        std::make_shared<FixedPermissionProbe>(PermissionGrants{false, false, true});
    std::shared_ptr<PermissionMonitor> monitor = std::make_shared<PermissionMonitor>(queue, probe);
    std::vector<PermissionMonitor::State> changes;

    void SetUp() override {
        // Attached after the monitor was constructed, so the probe made during construction cannot
        // appear in changes.
        monitor->onChange = [this](const PermissionMonitor::State& state) { changes.push_back(state); };
    }
};

TEST_F(PermissionMonitorTest, StartsFromOneProbeAndReportsOnlyChanges) {
    EXPECT_EQ(probe->probes, 1);
    EXPECT_EQ(monitor->missing(), (std::vector{HostPermission::screenRecording, HostPermission::accessibility}));

    size_t mark = HostLogCapture::shared().mark();
    // A refresh that finds the same grants must be silent, both in the callback and in the log.
    monitor->refresh();
    EXPECT_TRUE(changes.empty());
    EXPECT_TRUE(HostLogCapture::shared().since(mark).empty());

    probe->grants.accessibility = true;
    monitor->refresh();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_TRUE(changes[0].at(HostPermission::accessibility));
    EXPECT_EQ(HostLogCapture::shared().since(mark),
              std::vector<std::string>{"host: permission accessibility -> granted"});
    EXPECT_EQ(monitor->missing(), std::vector{HostPermission::screenRecording});
}

TEST_F(PermissionMonitorTest, MissingKeepsCaseOrderAndTreatsAbsentEntriesAsGranted) {
    // Written out of case order and without accessibility: missing() must sort the two and leave
    // the absent one out.
    monitor->state = {{HostPermission::inputMonitoring, false}, {HostPermission::screenRecording, false}};
    EXPECT_EQ(monitor->missing(), (std::vector{HostPermission::screenRecording, HostPermission::inputMonitoring}));
    monitor->state.clear();
    EXPECT_TRUE(monitor->missing().empty());
    // An absent entry is unknown here, distinct from false, although missing() does not count it.
    EXPECT_EQ(monitor->granted(HostPermission::screenRecording), std::nullopt);
}

TEST_F(PermissionMonitorTest, PollsEverySecondWithOneTimerAndStopsWithTheMonitor) {
    monitor->start();
    // A second start must not add a second timer, or each second would probe twice.
    monitor->start();
    EXPECT_EQ(queue->pendingCount(), 1u);
    queue->advance(3s);
    EXPECT_EQ(probe->probes, 4); // the first probe and one each second
    probe->grants.screenRecording = true;
    queue->advance(1s);
    EXPECT_EQ(changes.size(), 1u);

    // Drops the test's reference. A pending timer must not keep the monitor alive: the count stays
    // at 5, the first probe plus four seconds, and nothing remains queued.
    monitor.reset();
    queue->advance(2s);
    EXPECT_EQ(probe->probes, 5);
    EXPECT_EQ(queue->pendingCount(), 0u);
}
