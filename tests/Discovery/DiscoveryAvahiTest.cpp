// Runs inside scripts/with-avahi: a private network namespace with its own avahi-daemon.
#include "KestruneKit/Discovery/AvahiServiceRegistry.hpp"
#include "KestruneKit/Discovery/BonjourResolver.hpp"
#include "KestruneKit/Lan/LANDialer.hpp"
#include "KestruneKit/Lan/LANListener.hpp"
#include "KestruneKit/Support/Completion.hpp"
#include "KestruneKit/Wire/KestruneProtocol.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

using namespace kestrune;
using Txt = ServiceRegistry::TxtRecord;
using Instances = std::vector<ServiceRegistry::ServiceInstance>;

namespace {

// Goes out as the `hid` entry of the TXT record and must come back as the fingerprint hint of a
// resolved endpoint, so both checks use this one constant.
const char* const fingerprint = "ABCDEFGHJKMNP";
constexpr auto patience = std::chrono::seconds(20); // mDNS probing and announcing take a few seconds

// Every result set of one raw browse, to see the TXT records themselves.
struct RawBrowse {
    AsyncSequence<Instances> results;
    std::shared_ptr<ServiceRegistry::Handle> handle;

    // The handler captures its own copy of `results`, and what it yields there must come out of
    // the member that until() reads, so both copies have to stand for one stream. The lambda is
    // mutable because yield() is called on the captured copy.
    explicit RawBrowse(ServiceRegistry& registry) {
        ServiceRegistry::BrowseHandlers handlers;
        handlers.results = [results = results](Instances instances) mutable { results.yield(std::move(instances)); };
        handle = registry.browse(KestruneProtocol::bonjourServiceType, std::move(handlers));
    }
    ~RawBrowse() { handle->cancel(); }

    // The first result set that satisfies `wanted`, or absent when none came in time.
    std::optional<Instances> until(const std::function<bool(const Instances&)>& wanted) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        // A set that doesn't match is taken off the stream and dropped, and the next wait gets
        // what is left of the time: after a miss at 3 s, 17 s remain. A later call therefore goes
        // on behind the set that satisfied this one, which lets a test wait for a sequence of
        // states.
        while (std::chrono::steady_clock::now() < deadline) {
            auto next = results.nextFor(deadline - std::chrono::steady_clock::now());
            if (next && wanted(*next)) return next;
        }
        return std::nullopt;
    }
};

// The pointer leads into `instances`, so it holds just as long as that vector does. Null means no
// instance has the name, and callers test for it before reading the TXT record.
const ServiceRegistry::ServiceInstance* named(const Instances& instances, const std::string& name) {
    for (const auto& instance : instances)
        if (instance.name == name) return &instance;
    return nullptr;
}

// Waits for the resolver to list a host under this display name, and gives absent when the time
// runs out. It reads endpoints where RawBrowse reads raw instances, so it also covers the step
// from TXT record to endpoint.
std::optional<TransportEndpoint> findHost(BonjourResolver& resolver, const std::string& displayName) {
    auto endpoints = resolver.endpoints();
    const auto deadline = std::chrono::steady_clock::now() + patience;
    std::optional<TransportEndpoint> found;
    while (!found && std::chrono::steady_clock::now() < deadline) {
        auto list = endpoints.nextFor(deadline - std::chrono::steady_clock::now());
        // An absent list isn't an answer yet: the loop condition decides whether time is left for
        // another wait.
        if (!list) continue;
        // The scan doesn't stop at a match, so of two endpoints with one display name in the same
        // list the later one is returned.
        for (const auto& endpoint : *list)
            if (endpoint.displayName == displayName) found = endpoint;
    }
    endpoints.terminate();
    return found;
}

// The listener is already started when it is returned, and the caller stops it. The false leaves
// pairing closed, so the TXT record has no `pair` entry until setPairingOpen(true).
std::shared_ptr<LANListener> startListener(const std::string& hostName) {
    auto listener = std::make_shared<LANListener>(
        std::nullopt, LANListener::Advertisement(hostName, fingerprint, false), ServiceRegistry::avahi());
    listener->start();
    return listener;
}

} // namespace

TEST(DiscoveryAvahi, AdvertisesFindsAndDialsTheHost) {
    auto registry = ServiceRegistry::avahi();
    auto listener = startListener("Kestrune Test Host");
    // Carries the server's end of the connection from the listener's handler to this thread. The
    // handler is set before the client dials, so the connection made below can't arrive without
    // one.
    Completion<std::shared_ptr<TransportStream>> accepted;
    listener->setOnConnection([accepted](std::shared_ptr<TransportStream> stream) mutable { accepted.resume(stream); });

    RawBrowse browse(*registry);
    // TXT records are compared as ordered lists, so these entries must stand in the order in which
    // the host publishes them: `v`, `hn`, `hid`.
    const Txt closed = {{"v", "1-1"}, {"hn", "Kestrune Test Host"}, {"hid", fingerprint}};
    auto seen = browse.until([&](const Instances& all) {
        auto host = named(all, "Kestrune Test Host");
        return host && host->txt == closed;
    });
    // This has to stop the test on failure, because the next line dereferences both `seen` and the
    // instance found in it.
    ASSERT_TRUE(seen) << "the advertisement never showed up";
    EXPECT_EQ(named(*seen, "Kestrune Test Host")->type, "_kestrune._tcp");

    // Pairing appears and disappears in the TXT record of the same service.
    listener->setPairingOpen(true);
    // `pair` is expected behind the three entries of the closed record; the same four in another
    // order would not compare equal.
    Txt open = closed;
    open.emplace_back("pair", "1");
    EXPECT_TRUE(browse.until([&](const Instances& all) {
        auto host = named(all, "Kestrune Test Host");
        return host && host->txt == open;
    }));
    // The closed record was already seen once. Waiting for it again proves a change because the
    // sets up to the open one have been consumed by the calls above.
    listener->setPairingOpen(false);
    EXPECT_TRUE(browse.until([&](const Instances& all) {
        auto host = named(all, "Kestrune Test Host");
        return host && host->txt == closed;
    }));

    BonjourResolver resolver(registry);
    // The hint checked below can come from nothing but the advertisement, since no connection to
    // the host exists yet.
    auto endpoint = findHost(resolver, "Kestrune Test Host");
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->hostFingerprintHint, std::optional<std::string>(fingerprint));
    EXPECT_EQ(endpoint->pathKind, TransportPathKind::lan);

    // The endpoint came from discovery, and the dialer is given the registry to reach it. The test
    // without a daemon dials a plain host and port instead and uses a dialer without a registry.
    auto client = LANDialer(registry).connect(*endpoint);
    auto server = accepted.wait();
    client->send(bytesOf("over mDNS"));
    EXPECT_EQ(server->receive(), bytesOf("over mDNS"));
    client->close();
    server->close();
    listener->stop();
    // Stopping must also withdraw the service: the browse is still open and has to deliver a set
    // in which the name is missing.
    EXPECT_TRUE(browse.until([](const Instances& all) { return !named(all, "Kestrune Test Host"); }));
}

TEST(DiscoveryAvahi, ASecondHostWithTheSameNameTakesAnAlternativeName) {
    auto registry = ServiceRegistry::avahi();
    auto first = startListener("Twin");
    auto second = startListener("Twin");
    RawBrowse browse(*registry);
    // Both names must be in one result set. Seeing them in two different sets could also mean that
    // the first host was renamed. Entry 1 of the TXT record, checked below, is `hn`, right behind
    // `v`.
    auto seen = browse.until([](const Instances& all) { return named(all, "Twin") && named(all, "Twin #2"); });
    ASSERT_TRUE(seen);
    // The TXT record keeps the host's own name.
    EXPECT_EQ(named(*seen, "Twin #2")->txt.at(1), (std::pair<std::string, std::string>("hn", "Twin")));
    first->stop();
    second->stop();
}

TEST(DiscoveryAvahi, AHostNameLongerThanOneLabelIsAdvertisedCut) {
    auto registry = ServiceRegistry::avahi();
    // A DNS label holds at most 63 bytes. The 62 letters are followed by a character of two bytes,
    // 63 and 64, so a cut at exactly 63 would leave half a character and invalid UTF-8. The cut
    // has to fall back to 62.
    const std::string longName = std::string(62, 'L') + "\u00e9 and more"; // byte 63 is inside "é"
    auto listener = startListener(longName);
    RawBrowse browse(*registry);
    const std::string cut(62, 'L');
    auto seen = browse.until([&](const Instances& all) { return named(all, cut) != nullptr; });
    EXPECT_TRUE(seen) << "the long-named host was never advertised";
    // A plain condition instead of an assertion, so that the listener is stopped below even when
    // the host was never seen. The TXT record still has to carry the whole name, not the cut one.
    if (seen) {
        EXPECT_EQ(named(*seen, cut)->txt.at(1), (std::pair<std::string, std::string>("hn", longName)));
    }
    listener->stop();
}

TEST(DiscoveryAvahi, KeepsServingWithoutTheDaemonAndPublishesAgainWhenItIsBack) {
    const char* conf = std::getenv("KESTRUNE_AVAHI_CONF");
    if (!conf) GTEST_SKIP() << "needs the daemon started by scripts/with-avahi";
    // Made as the concrete type, because the test sets the running handler on it, and shared with
    // the listener, so the reports concern the same registry that publishes.
    auto registry = std::make_shared<AvahiServiceRegistry>();
    // What the host logs: whether a daemon runs, first as known, then at each change.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<bool> reports;
    registry->setRunningHandler([&](bool running) {
        std::lock_guard<std::mutex> guard(lock);
        reports.push_back(running);
        changed.notify_all();
    });
    // Compares the whole history, not just the latest report. A repeated true would make it {true,
    // true}, which can never become {true, false}, so the wait would fail after 10 s.
    auto reported = [&](std::vector<bool> expected) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(10), [&] { return reports == expected; });
    };
    auto listener = std::make_shared<LANListener>(std::nullopt,
                                                  LANListener::Advertisement("Phoenix", fingerprint, false), registry);
    listener->start();
    EXPECT_TRUE(reported({true}));
    {
        // This browse is cancelled at the end of its block, while the daemon still runs; a new one
        // is opened after the restart.
        RawBrowse browse(*registry);
        ASSERT_TRUE(browse.until([](const Instances& all) { return named(all, "Phoenix") != nullptr; }));
    }

    ASSERT_EQ(std::system("avahi-daemon --kill"), 0);
    EXPECT_TRUE(reported({true, false}));
    // Still reachable by address while nothing can be published.
    auto client = LANDialer().connect(TransportEndpoint{TransportEndpoint::HostPort{"127.0.0.1", *listener->port()},
                                                        "by address", std::nullopt, TransportPathKind::lan});
    client->close();
    EXPECT_TRUE(listener->isReady());

    // The old daemon must be gone before a new one may start.
    for (int i = 0; i < 200 && std::system("avahi-daemon --check") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // With -D the daemon goes to the background, so the command returns and its status can be
    // checked. The quotes keep a configuration path with spaces in one piece.
    const std::string restart = std::string("avahi-daemon -D --no-rlimits -f '") + conf + "'";
    ASSERT_EQ(std::system(restart.c_str()), 0);
    // The listener was not started again, so finding the name here shows that the service was
    // published anew without its help from this test.
    RawBrowse browse(*registry);
    EXPECT_TRUE(browse.until([](const Instances& all) { return named(all, "Phoenix") != nullptr; }))
        << "not published again after the daemon came back";
    EXPECT_TRUE(reported({true, false, true}));
    listener->stop();
    // The handler refers to `lock`, `changed` and `reports`, which are declared after the registry
    // and so are destroyed before it. It is taken off while they still exist.
    registry->setRunningHandler(nullptr);
}
