/*
 * Gives tests a HostApplication::Wiring whose adjust hook replaces the model's dependencies with
 * fakes. The fakes are created when the hook runs, not when the wiring is made, so each run starts
 * with new, empty state.
 */
#pragma once

#include "App/HostModelFakes.hpp"
#include "Fakes/Platform/FakeSystemMonitors.hpp"
#include "KestruneHost/App/Qt/HostApplication.hpp"
#include "KestrunePlatform/Desktop/SystemMonitors.hpp"

namespace kestrune::testing {

// The tray host on in-memory stores and a fake listener (it reports port 40000): nothing leaves the process.
inline HostApplication::Wiring fakeWiring(PermissionGrants grants = {true, true, true}) {
    HostApplication::Wiring wiring;
    // grants is captured by value because the hook runs after fakeWiring has returned.
    wiring.adjust = [grants](HostModel::Dependencies& d) {
        d.settings =
            std::make_shared<HostSettings>(std::make_shared<FakeSettingsStore>(), std::make_shared<FakeLoginItem>());
        d.computerName = "Test Host";
        d.permissionProbe = std::make_shared<FixedPermissionProbe>(grants);
        d.wakeMonitor = std::make_shared<FakeWakeMonitor>();
        d.pathMonitor = std::make_shared<FakePathMonitor>();
        auto identities = std::make_shared<FakeIdentityStore>();
        d.identityStore = [identities] { return identities; };
        // Made once per run of the hook and shared by the lambda, so reopening the store finds
        // earlier pairings.
        auto pairings = std::make_shared<InMemoryPairingStore>();
        d.openPairingStore = [pairings]() -> std::shared_ptr<PairingStore> { return pairings; };
        d.makeListener = [](uint16_t, LANListener::Advertisement) { return std::make_shared<FakeListener>(); };
        // Runs in place: the work is finished when runDetached returns, and tests need not wait
        // for a thread.
        d.runDetached = [](std::function<void()> work) { work(); };
    };
    return wiring;
}

} // namespace kestrune::testing
