/*
 * Turns a transport error into text and an endpoint into a hash. The hash starts from the index of
 * the address alternative, then folds in that alternative's fields and the shared ones, so it
 * covers the same fields that endpoint equality compares and equal endpoints hash alike.
 */
#include "KestruneKit/Transport/TransportTypes.hpp"

namespace kestrune {

const char* TransportError::what() const noexcept {
    switch (kind) {
    case Case::failed:
        return description.empty() ? "TransportError.failed" : description.c_str();
    case Case::notConnected:
        return "TransportError.notConnected";
    case Case::closed:
        return "TransportError.closed";
    case Case::cancelled:
        return "TransportError.cancelled";
    }
    return "TransportError";
}

} // namespace kestrune

namespace {
void mix(size_t& seed, size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
}
} // namespace

size_t std::hash<kestrune::TransportEndpoint>::operator()(const kestrune::TransportEndpoint& e) const noexcept {
    using kestrune::TransportEndpoint;
    std::hash<std::string> text;
    size_t seed = e.kind.index();
    if (auto* s = std::get_if<TransportEndpoint::BonjourService>(&e.kind)) {
        mix(seed, text(s->name));
        mix(seed, text(s->type));
        mix(seed, text(s->domain));
    } else if (auto* h = std::get_if<TransportEndpoint::HostPort>(&e.kind)) {
        mix(seed, text(h->host));
        mix(seed, h->port);
    }
    mix(seed, text(e.displayName));
    // Adding 1 lets a present hint whose text hashes to 0 differ from an absent one, which mixes
    // in 0.
    mix(seed, e.hostFingerprintHint ? text(*e.hostFingerprintHint) + 1 : 0);
    mix(seed, static_cast<size_t>(e.pathKind));
    return seed;
}
