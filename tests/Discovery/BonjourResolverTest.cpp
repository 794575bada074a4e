/*
 * Checks how published services become the lists of hosts a user can pick from. A fake registry
 * plays the network: tests publish services and set the browse state, the resolver browses the
 * registry, and its updates() and endpoints() sequences are read through take(). updates() carries
 * the list with the discovery state, endpoints() the list alone. Each sequence has its own browse,
 * which must be gone once the sequence is terminated or has failed. The manual resolver and the
 * mapping of errors to states are checked without a registry.
 */
#include "KestruneKit/Discovery/BonjourResolver.hpp"
#include "Fakes/Kit/FakeServiceRegistry.hpp"
#include "KestruneKit/Discovery/ManualEndpointResolver.hpp"
#include "KestruneKit/Wire/KestruneProtocol.hpp"

#include <avahi-common/error.h>
#include <gtest/gtest.h>

#include <chrono>

using namespace kestrune;
using Error = ServiceRegistry::Error;
using BrowseState = ServiceRegistry::BrowseState;

namespace {

const char* const type = KestruneProtocol::bonjourServiceType;

template <typename T> std::optional<T> take(AsyncSequence<T>& sequence) {
    // The limit only keeps a broken build from hanging.
    return sequence.nextFor(std::chrono::seconds(10));
}

// Builds the endpoint expected for a service of the browsed type; name is the instance name,
// displayName what the user sees.
TransportEndpoint found(const std::string& name, const std::string& displayName,
                        std::optional<std::string> fingerprint) {
    return TransportEndpoint{TransportEndpoint::BonjourService{name, type, FakeServiceRegistry::domain}, displayName,
                             std::move(fingerprint), TransportPathKind::lan};
}

struct BonjourResolverTest : ::testing::Test {
    std::shared_ptr<FakeServiceRegistry> registry = std::make_shared<FakeServiceRegistry>();
    BonjourResolver resolver{registry};
};

} // namespace

// The name shown is hn from the TXT record, or the instance name where hn is missing or empty. hid
// becomes the fingerprint. The printer has another service type and must not be listed.
TEST_F(BonjourResolverTest, NamesHostsByTheirTxtRecord) {
    auto studio = registry->publish("studio-instance", type, 1, {{"v", "1-1"}, {"hn", "Studio"}, {"hid", "ABC"}});
    auto empty = registry->publish("empty-name", type, 2, {{"hn", ""}});
    auto bare = registry->publish("bare", type, 3, {});
    auto other = registry->publish("printer", "_ipp._tcp", 4, {});

    auto updates = resolver.updates();
    const std::vector<TransportEndpoint> expected = {found("studio-instance", "Studio", "ABC"),
                                                     found("empty-name", "empty-name", std::nullopt),
                                                     found("bare", "bare", std::nullopt)};
    std::optional<DiscoveryUpdate> update;
    // Updates with an empty list may come before the hosts are found; they are skipped, but must
    // already say searching.
    while ((update = take(updates)) && update->endpoints.empty())
        EXPECT_EQ(update->state, DiscoveryState::searching());
    ASSERT_TRUE(update);
    EXPECT_EQ(*update, (DiscoveryUpdate{expected, DiscoveryState::searching()}));
    updates.terminate();
}

TEST_F(BonjourResolverTest, WaitingKeepsTheHostsAndFailureEndsTheSequence) {
    auto host = registry->publish("studio", type, 1, {{"hn", "Studio"}});
    auto updates = resolver.updates();
    auto endpoints = resolver.endpoints();
    const std::vector<TransportEndpoint> one = {found("studio", "Studio", std::nullopt)};
    // Reads updates up to the first list with a host, so that the next update taken is the one for
    // the waiting state.
    while (auto update = take(updates))
        if (!update->endpoints.empty()) break;
    EXPECT_EQ(take(endpoints), std::vector<TransportEndpoint>{}); // the first list, although empty
    EXPECT_EQ(take(endpoints), one);

    registry->setBrowseState(type, BrowseState::waiting,
                             Error(Error::Case::avahi, AVAHI_ERR_ACCESS_DENIED, "Access denied"));
    // Waiting changes the state alone: the host found earlier stays in the list.
    EXPECT_EQ(take(updates), (DiscoveryUpdate{one, DiscoveryState::localNetworkDenied()}));
    // The list did not change, so endpoints() yields nothing until it does.
    auto second = registry->publish("second", type, 2, {});
    EXPECT_EQ(take(endpoints), (std::vector<TransportEndpoint>{one[0], found("second", "second", std::nullopt)}));
    EXPECT_EQ(take(updates)->endpoints.size(), 2u);

    registry->setBrowseState(type, BrowseState::failed, Error(Error::Case::other, 0, "browser broke"));
    EXPECT_EQ(take(updates)->state, DiscoveryState::unavailable("browser broke"));
    // A failure is delivered as one last update, and then both sequences end and release their
    // browses.
    EXPECT_EQ(take(updates), std::nullopt);
    EXPECT_EQ(take(endpoints), std::nullopt);
    EXPECT_EQ(registry->browseCount(), 0u);
}

TEST_F(BonjourResolverTest, TerminatingASequenceCancelsItsBrowse) {
    auto updates = resolver.updates();
    auto endpoints = resolver.endpoints();
    EXPECT_EQ(registry->browseCount(), 2u);
    updates.terminate();
    EXPECT_EQ(registry->browseCount(), 1u);
    endpoints.terminate();
    EXPECT_EQ(registry->browseCount(), 0u);
}

TEST_F(BonjourResolverTest, LongHostNamesArePublishedCutToOneLabelAndListedByTheirFullName) {
    // 60 ASCII bytes then "é" (2 bytes) and "€" (3 bytes): 63 bytes would cut the euro sign in two.
    const std::string longName = std::string(60, 'h') + "\u00e9\u20ac tablet host";
    // 60 + 2 + 3 is 65 bytes, and a label holds 63. Only one byte of the euro sign would fit, so
    // the name ends after 62.
    const std::string cut = std::string(60, 'h') + "\u00e9";
    auto first = registry->publish(longName, type, 1, {{"hn", longName}});
    auto twin = registry->publish(longName, type, 2, {{"hn", longName}});
    const auto published = registry->published();
    ASSERT_EQ(published.size(), 2u);
    EXPECT_EQ(published[0].name, cut);
    // The twin needs 3 bytes for " #2". After 62 that would be 65, so the two-byte letter goes as
    // well: 60 + 3 = 63.
    EXPECT_EQ(published[1].name, std::string(60, 'h') + " #2");
    for (const auto& service : published)
        EXPECT_LE(service.name.size(), ServiceRegistry::maxInstanceNameBytes);

    auto endpoints = resolver.endpoints();
    std::optional<std::vector<TransportEndpoint>> list;
    // The two hosts may arrive in separate lists, so shorter lists are skipped.
    while ((list = take(endpoints)) && list->size() < 2) {
    }
    ASSERT_TRUE(list);
    // The full name survives in hn, so the cut affects the instance name but not what the user
    // sees.
    EXPECT_EQ(list->at(0), found(cut, longName, std::nullopt));
    endpoints.terminate();
}

// Both Avahi codes for refused access become the denied state. Other errors become unavailable and
// keep their description.
TEST(DiscoveryState, ClassifiesRegistryErrors) {
    struct Case {
        Error error;
        DiscoveryState expected;
    };
    const Case cases[] = {
        {Error(Error::Case::avahi, AVAHI_ERR_ACCESS_DENIED, "Access denied"), DiscoveryState::localNetworkDenied()},
        {Error(Error::Case::avahi, AVAHI_ERR_NOT_PERMITTED, "Operation not permitted"),
         DiscoveryState::localNetworkDenied()},
        {Error(Error::Case::avahi, AVAHI_ERR_NO_DAEMON, "Daemon not running"),
         DiscoveryState::unavailable("Daemon not running")},
        {Error(Error::Case::other, 0, "no network"), DiscoveryState::unavailable("no network")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.description + " " + std::to_string(c.error.code));
        EXPECT_EQ(DiscoveryState::classify(c.error), c.expected);
    }
}

// A typed-in address needs no browsing: one list with one host, then the end. The address serves
// as display name and the path counts as LAN unless the caller gives others.
TEST(ManualEndpointResolver, YieldsOneHostAndEnds) {
    ManualEndpointResolver manual("192.0.2.7", 52735);
    EXPECT_EQ(manual.displayName, "192.0.2.7");
    auto endpoints = manual.endpoints();
    EXPECT_EQ(take(endpoints),
              (std::vector<TransportEndpoint>{TransportEndpoint{TransportEndpoint::HostPort{"192.0.2.7", 52735},
                                                                "192.0.2.7", std::nullopt, TransportPathKind::lan}}));
    EXPECT_EQ(take(endpoints), std::nullopt);
    EXPECT_EQ(ManualEndpointResolver("h", 1, "Office", TransportPathKind::vpn).endpoints().next()->at(0).pathKind,
              TransportPathKind::vpn);
}
