#pragma once

#include "KestruneKit/Discovery/ServiceRegistry.hpp"
#include "KestruneKit/Support/ThreadAnnotations.hpp"

#include <memory>
#include <vector>

namespace kestrune {

// A registry inside the process for tests: what is published here is browsed and resolved here. Handlers run
// synchronously on the thread that caused the change (outside every lock). Resolving gives `resolvedHost` and
// the published port.
class FakeServiceRegistry final : public ServiceRegistry, public std::enable_shared_from_this<FakeServiceRegistry> {
public:
    struct Published {
        std::string name;
        std::string type;
        uint16_t port = 0;
        TxtRecord txt;
        friend bool operator==(const Published&, const Published&) = default;
    };

    explicit FakeServiceRegistry(std::string resolvedHost = "127.0.0.1");

    std::shared_ptr<Publication> publish(std::string name, std::string type, uint16_t port, TxtRecord txt) override;
    std::shared_ptr<Handle> browse(std::string type, BrowseHandlers handlers) override;
    std::shared_ptr<Handle> resolve(std::string name, std::string type, std::string domain,
                                    ResolveHandler handler) override;

    // What is published now, in publication order.
    std::vector<Published> published() const;
    // Every current browse of `type` moves to this state (setup and ready clear a waiting error).
    void setBrowseState(const std::string& type, BrowseState state, const std::optional<Error>& error = std::nullopt);
    size_t browseCount() const;

    static constexpr const char* domain = "local";

    struct Entry;
    struct Browser;

private:
    // Each takes the lock itself and calls handlers outside it.
    void notifyBrowsers(const std::string& type) KESTRUNE_EXCLUDES(lock_);
    void withdraw(uint64_t id) KESTRUNE_EXCLUDES(lock_);
    void updateTxt(uint64_t id, TxtRecord txt) KESTRUNE_EXCLUDES(lock_);
    void stopBrowsing(uint64_t id) KESTRUNE_EXCLUDES(lock_);

    std::string resolvedHost_;
    mutable Mutex lock_;
    std::vector<std::shared_ptr<Entry>> entries_ KESTRUNE_GUARDED_BY(lock_);
    std::vector<std::shared_ptr<Browser>> browsers_ KESTRUNE_GUARDED_BY(lock_);
    uint64_t nextId_ KESTRUNE_GUARDED_BY(lock_) = 1;
};

} // namespace kestrune
