#pragma once

#include "KestruneKit/Support/Json.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace kestrune {

// One measuring interval of the client, as it reports it to the host. Times are milliseconds.
struct LatencyReport {
    // Median, 95th percentile and largest of one stage's samples.
    struct Distribution {
        double p50 = 0;
        double p95 = 0;
        double max = 0;

        // The empty distribution, 0/0/0.
        Distribution() = default;
        // NaN samples are not measurements and are left out, so they cannot disturb the ordering.
        explicit Distribution(std::vector<double> samples);

        // {"max":..,"p50":..,"p95":..}; throws JsonError::notFinite for a non-finite field.
        Json toJson() const;
        // Throws JsonError for a missing/null key or a value that is not a finite number.
        static Distribution fromJson(const Json& object);

        friend bool operator==(const Distribution&, const Distribution&) = default;
    };

    double intervalSeconds = 0;
    int64_t framesShown = 0;
    int64_t framesDropped = 0;
    double megabitsPerSecond = 0;
    int64_t pixelWidth = 0;
    int64_t pixelHeight = 0;
    double roundTripMs = 0;
    Distribution encode;
    Distribution network;
    Distribution decode;
    Distribution display;
    Distribution total;

    // framesShown / intervalSeconds, 0 for an interval that is not positive.
    double fps() const;
    // "2752x2064 60 fps 12.3 Mbps rtt 4.6 ms drop 0 | p50/p95/max ms: total ... = encode ... + ..."
    std::string summary() const;

    // The twelve keys, all required. Throws JsonError::notFinite for a non-finite float.
    Json toJson() const;
    static LatencyReport fromJson(const Json& object);

    friend bool operator==(const LatencyReport&, const LatencyReport&) = default;
};

} // namespace kestrune
