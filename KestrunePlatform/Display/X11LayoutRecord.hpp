#pragma once

#include "KestruneKit/Support/Json.hpp"
#include "KestrunePlatform/Display/X11Randr.hpp"

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

// The layout as a desktop record keeps it: CRTCs, monitors and screen sizes to and from JSON, every number
// checked against the range of its X field.
namespace kestrune::x11 {

// A number of a record's part within the range of its X field; throws JsonError otherwise.
template <typename T> T number(const Json& object, const std::string& key) {
    auto value = json::requireInt64(object, key);
    if (value < int64_t(std::numeric_limits<T>::min()) || value > int64_t(std::numeric_limits<T>::max()))
        throw std::out_of_range("record field " + key + " out of range");
    return T(value);
}
template <typename T> std::vector<T> numbers(const Json& object, const std::string& key) {
    std::vector<T> values;
    const Json& list = json::requireMember(object, key);
    if (!list.is_array() || list.size() > 256) throw std::out_of_range("record field " + key + " is no short list");
    for (const auto& value : list) {
        auto v = json::asInt64(value, key);
        if (v < int64_t(std::numeric_limits<T>::min()) || v > int64_t(std::numeric_limits<T>::max()))
            throw std::out_of_range("record field " + key + " out of range");
        values.push_back(T(v));
    }
    return values;
}

Json toJson(const Crtc& crtc);
Crtc crtcFrom(const Json& j);
Json toJson(const Monitor& m);
Monitor monitorFrom(const Json& j);
Json toJson(const ScreenSize& size);
ScreenSize screenFrom(const Json& j);

} // namespace kestrune::x11
