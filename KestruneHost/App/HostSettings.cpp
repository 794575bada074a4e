/*
 * Turns stored settings into values the host can use directly: a reader replaces or limits a bad
 * value on the way out and leaves the stored entry untouched. Launch at login goes to the login
 * item instead of the store.
 */
#include "KestruneHost/App/HostSettings.hpp"

#include "KestruneHost/Session/HostLog.hpp"
#include "KestrunePlatform/Desktop/JsonSettingsStore.hpp"
#include "KestrunePlatform/Desktop/XdgAutostartLoginItem.hpp"

#include <algorithm>
#include <string>

namespace kestrune {

HostSettings::HostSettings(std::shared_ptr<SettingsStore> store, std::shared_ptr<LoginItem> loginItem)
    : store_(std::move(store)), loginItem_(std::move(loginItem)) {}

HostSettings HostSettings::standard() {
    return HostSettings(std::make_shared<JsonSettingsStore>(JsonSettingsStore::defaultURL()),
                        std::make_shared<XdgAutostartLoginItem>());
}

int64_t HostSettings::port() const {
    int64_t value = store_->integer(portKey);
    // 70000 fails the upper bound and gives 52735, so the listener's later cast to uint16_t cannot
    // wrap.
    return value >= 1 && value <= 65535 ? value : defaultPort;
}

int64_t HostSettings::pairingWindowSeconds() const {
    int64_t value = store_->integer(pairingWindowSecondsKey);
    // Zero is tested before the clamp, so 0 gives 180 and not 30, while 10 gives 30 and 900 gives
    // 600.
    return value <= 0 ? 180 : std::clamp<int64_t>(value, 30, 600);
}

int64_t HostSettings::bitrateMbps() const {
    int64_t value = store_->integer(bitrateMbpsKey);
    return value <= 0 ? 40 : std::clamp<int64_t>(value, 4, 200);
}

VideoCodec HostSettings::codec() const {
    return store_->string(codecKey) == "h264" ? VideoCodec::h264 : VideoCodec::hevc;
}

bool HostSettings::showTestPattern() const {
    auto value = store_->object(showTestPatternKey);
    // The type is tested before the conversion, so a stored number or string falls back to true.
    return value && value->is_boolean() ? value->get<bool>() : true;
}

void HostSettings::setLaunchAtLogin(bool enabled) {
    if (enabled)
        loginItem_->registerItem();
    else
        loginItem_->unregisterItem();
    hostLog(std::string("host: launch at login -> ") + (enabled ? "true" : "false"));
}

} // namespace kestrune
