/*
 * Keeps published services and running browses in two lists under one lock and plays the two sides
 * of discovery against each other. A change to the published list goes through notifyBrowsers,
 * which sends the browses of that type the whole current list rather than a difference. Methods
 * copy what they need under lock_, release it and then call handlers, so a handler may call the
 * registry again. The handles given out refer to the registry weakly and name their entry by id.
 */
#include "Fakes/Kit/FakeServiceRegistry.hpp"

#include <algorithm>

namespace kestrune {

// The id, not the name, ties a publication to its handle, since publish may have changed the name.
struct FakeServiceRegistry::Entry {
    uint64_t id = 0;
    Published service;
};

struct FakeServiceRegistry::Browser {
    uint64_t id = 0;
    std::string type;
    BrowseHandlers handlers;
};

namespace {

// Withdraws (or stops) when cancelled or released.
class RegistryHandle final : public ServiceRegistry::Publication {
public:
    // Either function may be empty: a browse passes no update, and a resolve passes neither.
    RegistryHandle(std::function<void()> cancel, std::function<void(ServiceRegistry::TxtRecord)> update)
        : cancel_(std::move(cancel)), update_(std::move(update)) {}
    ~RegistryHandle() override { cancel(); }
    // Swapping cancel_ out under the lock makes the call happen once, so the destructor does
    // nothing after an explicit cancel. The call comes after unlocking because it leads to browse
    // handlers, which may use this same handle.
    void cancel() override {
        std::function<void()> cancel;
        {
            MutexLock guard(lock_);
            cancel.swap(cancel_);
            update_ = nullptr;
        }
        if (cancel) cancel();
    }
    void updateTxt(ServiceRegistry::TxtRecord txt) override {
        std::function<void(ServiceRegistry::TxtRecord)> update;
        {
            MutexLock guard(lock_);
            // Copied rather than moved out, so that later updates still work. After cancel the
            // copy is empty and the update is dropped.
            update = update_;
        }
        if (update) update(std::move(txt));
    }

private:
    Mutex lock_;
    std::function<void()> cancel_ KESTRUNE_GUARDED_BY(lock_);
    std::function<void(ServiceRegistry::TxtRecord)> update_ KESTRUNE_GUARDED_BY(lock_);
};

} // namespace

FakeServiceRegistry::FakeServiceRegistry(std::string resolvedHost) : resolvedHost_(std::move(resolvedHost)) {}

std::shared_ptr<ServiceRegistry::Publication> FakeServiceRegistry::publish(std::string name, std::string type,
                                                                           uint16_t port, TxtRecord txt) {
    uint64_t id;
    {
        MutexLock guard(lock_);
        // Collisions take the alternative name the way Avahi forms it.
        std::string candidate = instanceName(name);
        // Counts up from 2 until no entry of this type has the candidate; the same name under
        // another type does not collide. Where instanceName yields "Desk" and both "Desk" and
        // "Desk #2" are taken, n = 2 fails and n = 3 gives "Desk #3".
        for (int n = 2;
             std::any_of(entries_.begin(), entries_.end(),
                         [&](const auto& e) { return e->service.name == candidate && e->service.type == type; });
             ++n) {
            const std::string suffix = " #" + std::to_string(n);
            candidate = instanceName(name, suffix.size()) + suffix;
        }
        id = nextId_++;
        entries_.push_back(std::make_shared<Entry>(Entry{id, Published{candidate, type, port, std::move(txt)}}));
    }
    // Browsers hear of the service before the caller has its handle.
    notifyBrowsers(type);
    // The weak reference keeps handles from holding the registry alive; once it is gone they do
    // nothing. The registry must be owned by a shared_ptr, or this is empty and the handle has no
    // effect.
    std::weak_ptr<FakeServiceRegistry> weak = weak_from_this();
    return std::make_shared<RegistryHandle>(
        [weak, id] {
            if (auto self = weak.lock()) self->withdraw(id);
        },
        [weak, id](TxtRecord txt) {
            if (auto self = weak.lock()) self->updateTxt(id, std::move(txt));
        });
}

void FakeServiceRegistry::withdraw(uint64_t id) {
    std::string type;
    {
        MutexLock guard(lock_);
        auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e->id == id; });
        if (it == entries_.end()) return;
        // Read before the erase, because the entry is gone by the time the browsers are told.
        type = (*it)->service.type;
        entries_.erase(it);
    }
    notifyBrowsers(type);
}

void FakeServiceRegistry::updateTxt(uint64_t id, TxtRecord txt) {
    std::string type;
    {
        MutexLock guard(lock_);
        auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e->id == id; });
        if (it == entries_.end()) return;
        (*it)->service.txt = std::move(txt);
        type = (*it)->service.type;
    }
    notifyBrowsers(type);
}

// Copies handlers and instances in one locked step, so all targets get the same list, in
// publication order. An empty list is sent too, which is how a browser learns that the last
// service has gone.
void FakeServiceRegistry::notifyBrowsers(const std::string& type) {
    std::vector<BrowseHandlers> targets;
    std::vector<ServiceInstance> instances;
    {
        MutexLock guard(lock_);
        for (const auto& b : browsers_)
            if (b->type == type) targets.push_back(b->handlers);
        for (const auto& e : entries_)
            if (e->service.type == type) instances.push_back({e->service.name, type, domain, e->service.txt});
    }
    for (auto& handlers : targets)
        if (handlers.results) handlers.results(instances);
}

std::shared_ptr<ServiceRegistry::Handle> FakeServiceRegistry::browse(std::string type, BrowseHandlers handlers) {
    uint64_t id;
    std::vector<ServiceInstance> instances;
    {
        MutexLock guard(lock_);
        id = nextId_++;
        browsers_.push_back(std::make_shared<Browser>(Browser{id, type, handlers}));
        for (const auto& e : entries_)
            if (e->service.type == type) instances.push_back({e->service.name, type, domain, e->service.txt});
    }
    // These calls all happen before browse returns, so a handler cannot count on the caller having
    // the handle yet. Results are sent even when nothing is published.
    if (handlers.state) handlers.state(BrowseState::setup, std::nullopt);
    if (handlers.state) handlers.state(BrowseState::ready, std::nullopt);
    if (handlers.results) handlers.results(instances);
    std::weak_ptr<FakeServiceRegistry> weak = weak_from_this();
    return std::make_shared<RegistryHandle>(
        [weak, id] {
            if (auto self = weak.lock()) self->stopBrowsing(id);
        },
        nullptr);
}

// Reports cancelled only if the browse is still listed. One that setBrowseState has already ended
// returns early and gets no second end state.
void FakeServiceRegistry::stopBrowsing(uint64_t id) {
    BrowseHandlers handlers;
    {
        MutexLock guard(lock_);
        auto it = std::find_if(browsers_.begin(), browsers_.end(), [&](const auto& b) { return b->id == id; });
        if (it == browsers_.end()) return;
        handlers = (*it)->handlers;
        browsers_.erase(it);
    }
    if (handlers.state) handlers.state(BrowseState::cancelled, std::nullopt);
}

void FakeServiceRegistry::setBrowseState(const std::string& type, BrowseState state,
                                         const std::optional<Error>& error) {
    std::vector<BrowseHandlers> targets;
    {
        MutexLock guard(lock_);
        for (auto it = browsers_.begin(); it != browsers_.end();) {
            if ((*it)->type != type) {
                ++it;
                continue;
            }
            targets.push_back((*it)->handlers);
            // A failed or cancelled browser is finished.
            if (state == BrowseState::failed || state == BrowseState::cancelled) {
                it = browsers_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& handlers : targets)
        if (handlers.state) handlers.state(state, error);
}

size_t FakeServiceRegistry::browseCount() const {
    MutexLock guard(lock_);
    return browsers_.size();
}

std::shared_ptr<ServiceRegistry::Handle> FakeServiceRegistry::resolve(std::string name, std::string type,
                                                                      std::string domain, ResolveHandler handler) {
    std::optional<uint16_t> port;
    {
        MutexLock guard(lock_);
        // publish keeps names unique within a type, so at most one entry matches. The qualified
        // name is needed because the parameter domain hides the member.
        for (const auto& e : entries_)
            if (e->service.name == name && e->service.type == type && domain == FakeServiceRegistry::domain)
                port = e->service.port;
    }
    if (port) {
        handler(TransportEndpoint::HostPort{resolvedHost_, *port});
    } else {
        handler(Error(Error::Case::other, 0, "no such service: " + name));
    }
    // The handler has already run, so this handle has nothing to cancel.
    return std::make_shared<RegistryHandle>(nullptr, nullptr);
}

std::vector<FakeServiceRegistry::Published> FakeServiceRegistry::published() const {
    MutexLock guard(lock_);
    std::vector<Published> out;
    for (const auto& e : entries_)
        out.push_back(e->service);
    return out;
}

} // namespace kestrune
