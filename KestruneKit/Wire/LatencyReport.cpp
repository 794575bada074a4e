/*
 * Condenses stage samples into percentiles, and carries a whole report to and from JSON or into a
 * one-line summary. Distributions handle their own three fields, and the report nests them under
 * the stage names. Non-finite numbers are stopped when JSON is written, not when the samples are
 * condensed, so an infinite sample can sit in a distribution until toJson throws.
 */
#include "KestruneKit/Wire/LatencyReport.hpp"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace kestrune {

namespace {

// The first snprintf only measures and the second writes. The extra byte holds the terminator,
// which is then dropped from the string. Arguments go through C varargs, so strings must be passed
// as char pointers.
std::string format(const char* pattern, auto... arguments) {
    int length = std::snprintf(nullptr, 0, pattern, arguments...);
    if (length <= 0) return {};
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::snprintf(text.data(), text.size(), pattern, arguments...);
    text.pop_back();
    return text;
}

std::string triple(const LatencyReport::Distribution& d) {
    return format("%.1f/%.1f/%.1f", d.p50, d.p95, d.max);
}

} // namespace

LatencyReport::Distribution::Distribution(std::vector<double> samples) {
    // NaN compares false with everything, which breaks the ordering std::sort requires.
    std::erase_if(samples, [](double sample) { return std::isnan(sample); });
    // With nothing left the fields keep their zeros; going on would also make last wrap around
    // below.
    if (samples.empty()) return;
    std::sort(samples.begin(), samples.end());
    const size_t last = samples.size() - 1;
    // Picks an actual sample at the rounded rank, without interpolating. With 10 samples last is
    // 9: p50 gives trunc(4.5 + 0.5) = 5, the sixth sample, and p95 gives trunc(8.55 + 0.5) = 9,
    // the largest. With two samples p50 is already the larger one.
    auto pick = [&](double p) {
        // Computed in floating point as the rule says; the bound keeps the conversion in range.
        double index = std::trunc(p * static_cast<double>(last) + 0.5);
        return index >= static_cast<double>(last) ? samples[last] : samples[static_cast<size_t>(index)];
    };
    p50 = pick(0.5);
    p95 = pick(0.95);
    max = samples[last];
}

Json LatencyReport::Distribution::toJson() const {
    return Json{
        {"p50", json::finite(p50, "p50")}, {"p95", json::finite(p95, "p95")}, {"max", json::finite(max, "max")}};
}

LatencyReport::Distribution LatencyReport::Distribution::fromJson(const Json& object) {
    Distribution d;
    d.p50 = json::requireDouble(object, "p50");
    d.p95 = json::requireDouble(object, "p95");
    d.max = json::requireDouble(object, "max");
    return d;
}

double LatencyReport::fps() const {
    return intervalSeconds > 0 ? static_cast<double>(framesShown) / intervalSeconds : 0;
}

// The strings returned by triple are temporaries that live until the end of the full expression,
// so their c_str() pointers stay valid throughout the format call.
std::string LatencyReport::summary() const {
    return format("%" PRId64 "x%" PRId64 " %.0f fps %.1f Mbps rtt %.1f ms drop %" PRId64
                  " | p50/p95/max ms: total %s = encode %s + network %s + decode %s + display %s",
                  pixelWidth, pixelHeight, fps(), megabitsPerSecond, roundTripMs, framesDropped, triple(total).c_str(),
                  triple(encode).c_str(), triple(network).c_str(), triple(decode).c_str(), triple(display).c_str());
}

// The keys here and in fromJson must match, since the reader requires each of them.
Json LatencyReport::toJson() const {
    Json object = Json::object();
    object["intervalSeconds"] = json::finite(intervalSeconds, "intervalSeconds");
    object["framesShown"] = framesShown;
    object["framesDropped"] = framesDropped;
    object["megabitsPerSecond"] = json::finite(megabitsPerSecond, "megabitsPerSecond");
    object["pixelWidth"] = pixelWidth;
    object["pixelHeight"] = pixelHeight;
    object["roundTripMs"] = json::finite(roundTripMs, "roundTripMs");
    object["encode"] = encode.toJson();
    object["network"] = network.toJson();
    object["decode"] = decode.toJson();
    object["display"] = display.toJson();
    object["total"] = total.toJson();
    return object;
}

// Fills a local report, so a throw partway leaves the caller with no half-read one.
LatencyReport LatencyReport::fromJson(const Json& object) {
    LatencyReport r;
    r.intervalSeconds = json::requireDouble(object, "intervalSeconds");
    r.framesShown = json::requireInt64(object, "framesShown");
    r.framesDropped = json::requireInt64(object, "framesDropped");
    r.megabitsPerSecond = json::requireDouble(object, "megabitsPerSecond");
    r.pixelWidth = json::requireInt64(object, "pixelWidth");
    r.pixelHeight = json::requireInt64(object, "pixelHeight");
    r.roundTripMs = json::requireDouble(object, "roundTripMs");
    r.encode = Distribution::fromJson(json::requireMember(object, "encode"));
    r.network = Distribution::fromJson(json::requireMember(object, "network"));
    r.decode = Distribution::fromJson(json::requireMember(object, "decode"));
    r.display = Distribution::fromJson(json::requireMember(object, "display"));
    r.total = Distribution::fromJson(json::requireMember(object, "total"));
    return r;
}

} // namespace kestrune
