#pragma once

#include "KestruneKit/Wire/VideoCodec.hpp"
#include "KestrunePlatform/Desktop/LoginItem.hpp"
#include "KestrunePlatform/Desktop/SettingsStore.hpp"

#include <cstdint>
#include <memory>

namespace kestrune {

// The host's five stored settings, each validated where it is read, and the launch-at-login switch. Each
// reader reads the store at the moment of the call. Main thread only.
class HostSettings {
public:
    static constexpr const char* portKey = "port";
    static constexpr const char* pairingWindowSecondsKey = "pairingWindowSeconds";
    static constexpr const char* bitrateMbpsKey = "bitrateMbps";
    static constexpr const char* codecKey = "codec";
    static constexpr const char* showTestPatternKey = "showTestPattern";

    static constexpr int64_t defaultPort = 52735;

    HostSettings(std::shared_ptr<SettingsStore> store, std::shared_ptr<LoginItem> loginItem);

    // The real store ($XDG_CONFIG_HOME/KestruneHost/settings.json) and the XDG autostart entry.
    static HostSettings standard();

    // 1 to 65535 as is; anything else 52735.
    int64_t port() const;
    // 0 or less 180; otherwise clamped to 30-600.
    int64_t pairingWindowSeconds() const;
    // 0 or less 40; otherwise clamped to 4-200.
    int64_t bitrateMbps() const;
    // bitrateMbps() x 1,000,000: the value is clamped before it is multiplied.
    int64_t bitsPerSecond() const { return bitrateMbps() * 1'000'000; }
    // Exactly "h264" gives H.264; anything else HEVC.
    VideoCodec codec() const;
    // The stored Boolean; true when absent or not a Boolean.
    bool showTestPattern() const;

    bool launchAtLogin() const { return loginItem_->isEnabled(); }
    // Logs "host: launch at login -> true/false" on success; throws the login item's error and logs nothing.
    void setLaunchAtLogin(bool enabled);

    const std::shared_ptr<SettingsStore>& store() const { return store_; }

private:
    std::shared_ptr<SettingsStore> store_;
    std::shared_ptr<LoginItem> loginItem_;
};

} // namespace kestrune
