#pragma once

#include "KestrunePlatform/Desktop/UpdateBackend.hpp"

#include "KestruneKit/Support/ThreadAnnotations.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrune {

// Updates announced by a release feed: a small JSON object {"version":"1.2.0","url":"https://..."} at a URL
// fixed at build time, fetched with libcurl over HTTPS (plain HTTP only to a loopback address). It only tells;
// it never downloads or runs anything. With no feed URL a check is never possible. Create with std::make_shared.
class FeedUpdateBackend final : public UpdateBackend, public std::enable_shared_from_this<FeedUpdateBackend> {
public:
    using Presenter = std::function<void(const Outcome&)>;

    static constexpr long maxFeedBytes = 64L * 1024;
    static constexpr long timeoutSeconds = 20;

    // `present` is called on the check's own thread.
    FeedUpdateBackend(std::string feedURL, std::string currentVersion, Presenter present);

    void start() override;
    bool canCheck() const override;
    void setOnCanCheckChanged(std::function<void()> changed) override;
    void checkForUpdates() override;

    // Runs one check on the calling thread and returns its answer (what checkForUpdates presents).
    Outcome checkNow() const;

    // The feed's answer for `current`; failed with the reason for a malformed feed.
    static Outcome evaluate(const std::string& feedBody, const std::string& current);
    // Dotted decimal versions ("1.10.2"); a missing component is 0. Absent for anything else.
    static std::optional<std::vector<uint64_t>> parseVersion(const std::string& text);
    // HTTPS anywhere; HTTP only to 127.0.0.0/8, ::1 or localhost.
    static bool isAllowedFeedURL(const std::string& url);

private:
    void changed() KESTRUNE_EXCLUDES(lock_); // calls the handler outside the lock

    const std::string feedURL_;
    const std::string currentVersion_;
    const Presenter present_;
    std::atomic<bool> started_{false};
    std::atomic<bool> checking_{false};
    Mutex lock_;
    std::function<void()> onChanged_ KESTRUNE_GUARDED_BY(lock_);
};

} // namespace kestrune
