// TXT records from the network through the registry's reader and the Bonjour endpoint reader: any bytes give a
// record or nothing, never a crash; the endpoint follows the first "hn" and "hid" (later copies are ignored, as
// DNS-SD wants); and every record the reader gives writes back to a wire form that reads as the same record.
// Input: a name length byte, the instance name, then the TXT rdata.
#include "KestruneKit/Discovery/AvahiServiceRegistry.hpp"
#include "KestruneKit/Discovery/BonjourResolver.hpp"
#include "KestruneKit/Wire/KestruneProtocol.hpp"

#include <algorithm>
#include <cstdlib>

using namespace kestrune;

namespace {

const std::string* first(const ServiceRegistry::TxtRecord& txt, const char* key) {
    for (const auto& [k, v] : txt)
        if (k == key) return &v;
    return nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t nameLength = std::min<size_t>(data[0], size - 1);
    const std::string name(reinterpret_cast<const char*>(data + 1), nameLength);
    const ByteView rdata(data + 1 + nameLength, size - 1 - nameLength);

    auto txt = AvahiServiceRegistry::txtRecordFromWire(rdata);
    if (!txt) return 0;
    ServiceRegistry::ServiceInstance instance{name, KestruneProtocol::bonjourServiceType, "local", *txt};
    const TransportEndpoint endpoint = BonjourResolver::endpoint(instance);
    const std::string* hn = first(*txt, "hn");
    const std::string* hid = first(*txt, "hid");
    if (endpoint.displayName != (hn && !hn->empty() ? *hn : name)) std::abort();
    if (endpoint.hostFingerprintHint != (hid ? std::optional<std::string>(*hid) : std::nullopt)) std::abort();
    if (endpoint.pathKind != TransportPathKind::lan) std::abort();

    if (AvahiServiceRegistry::txtRecordFromWire(AvahiServiceRegistry::txtRecordToWire(*txt)) != txt) std::abort();

    // The instance name a host with this name would publish is one label, cut on a character boundary.
    const std::string published = ServiceRegistry::instanceName(name);
    if (published.size() > ServiceRegistry::maxInstanceNameBytes || name.compare(0, published.size(), published) != 0)
        std::abort();
    if (published.size() < name.size()) {
        const bool cutInSequence = (static_cast<uint8_t>(name[published.size()]) & 0xC0) == 0x80;
        // Never empty, never more than one sequence short, inside a sequence only where the text is not UTF-8.
        if (published.size() + 3 < ServiceRegistry::maxInstanceNameBytes) std::abort();
        if (cutInSequence && published.size() != ServiceRegistry::maxInstanceNameBytes) std::abort();
    }
    return 0;
}
