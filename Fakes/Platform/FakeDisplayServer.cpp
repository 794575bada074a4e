/*
 * Simulates a set of displays with repositioning, mirroring and virtual displays, and logs
 * requests as text. beginConfiguration hands out a transaction that stages origins and mirrors and
 * applies them in complete; the layout from before is saved for restorePermanentConfiguration.
 * createVirtual adds a display that its returned handle removes when destroyed. record, plug and
 * unplug take lock_ themselves, so they are called without it, and observers are notified after it
 * is released. The server must be owned by a shared_ptr, because transactions and virtual handles
 * share ownership of it.
 */
#include "Fakes/Platform/FakeDisplayServer.hpp"

#include "KestruneKit/Support/CompilerWarnings.hpp"

#include <algorithm>
#include <cstdio>

namespace kestrune {

namespace {

// %g drops trailing zeros and keeps six significant digits: 60.0 gives 60 and 59.94 stays 59.94,
// where std::to_string would give 60.000000.
std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

} // namespace

// Staged values live in the two maps and touch no display until complete, so cancelling only has
// to abandon them. Destroying a configuration that is still open counts as a cancel.
class FakeDisplayServer::SimulatedConfiguration final : public Configuration {
public:
    explicit SimulatedConfiguration(std::shared_ptr<FakeDisplayServer> server) : server_(std::move(server)) {}
    ~SimulatedConfiguration() override {
        if (open_) cancel();
    }

    int32_t configureOrigin(DisplayID display, int32_t x, int32_t y) override {
        // Logged ahead of the failure checks, so refused requests show up too.
        server_->record("origin " + std::to_string(display) + " " + std::to_string(x) + " " + std::to_string(y));
        std::lock_guard guard(server_->lock_);
        if (server_->failures_.origin != 0) return server_->failures_.origin;
        if (!server_->find(display)) return noSuchDisplay;
        origins_[display] = {x, y};
        return success;
    }

    // Failures are looked up per display. Only display has to be known; master is stored as given,
    // and 0 ends mirroring, since 0 is the unmirrored value.
    int32_t configureMirror(DisplayID display, DisplayID master) override {
        server_->record("mirror " + std::to_string(display) + " of " + std::to_string(master));
        std::lock_guard guard(server_->lock_);
        auto failure = server_->failures_.mirror.find(display);
        if (failure != server_->failures_.mirror.end()) return failure->second;
        if (!server_->find(display)) return noSuchDisplay;
        mirrors_[display] = master;
        return success;
    }

    int32_t complete() override {
        // Closed even when the completion fails, so the destructor does not log a cancel as well.
        open_ = false;
        server_->record("complete");
        std::lock_guard guard(server_->lock_);
        if (server_->failures_.complete != 0) return server_->failures_.complete;
        // Saved only if nothing is saved yet: after two completions in a row, a restore goes back
        // to the state before the first.
        if (!server_->permanent_) server_->permanent_ = server_->displays_;
        for (auto& d : server_->displays_) {
            if (auto origin = origins_.find(d.id); origin != origins_.end()) {
                d.bounds.x = origin->second.first;
                d.bounds.y = origin->second.second;
            }
            if (auto mirror = mirrors_.find(d.id); mirror != mirrors_.end()) {
                // A mirror refused here is left out while complete still returns success, unlike
                // one in failures_.mirror, which configureMirror reports at once.
                if (!server_->failures_.refuseMirror.count(d.id)) d.mirrors = mirror->second;
            }
        }
        // The display at the origin is the main one.
        for (auto& d : server_->displays_)
            if (origins_.count(d.id)) {
                // Only a display moved in this transaction can become main. With 1 at (0, 0) and 2
                // at (1920, 0), moving 1 to (-1920, 0) and 2 to (0, 0) makes 2 main and clears the
                // flag on 1. If none of the moved displays ends at the origin, isMain stays as it
                // was.
                bool atOrigin = d.bounds.x == 0 && d.bounds.y == 0;
                if (atOrigin)
                    for (auto& other : server_->displays_)
                        other.isMain = other.id == d.id;
            }
        return success;
    }

    void cancel() override {
        open_ = false;
        server_->record("cancel");
    }

private:
    std::shared_ptr<FakeDisplayServer> server_;
    std::map<DisplayID, std::pair<int32_t, int32_t>> origins_;
    std::map<DisplayID, DisplayID> mirrors_;
    bool open_ = true;
};

class FakeDisplayServer::SimulatedVirtual final : public VirtualHandle {
public:
    SimulatedVirtual(std::shared_ptr<FakeDisplayServer> server, DisplayID id) : server_(std::move(server)), id_(id) {}
    // The id leaves virtuals_ before the unplugging, so observers of the removal find isOwnVirtual
    // false. If the display was already unplugged, no notice goes out.
    ~SimulatedVirtual() override {
        server_->record("remove " + std::to_string(id_));
        {
            std::lock_guard guard(server_->lock_);
            server_->virtuals_.erase(id_);
        }
        server_->unplug(id_);
    }
    DisplayID displayID() const override { return id_; }
    bool applySettings(const VirtualSettings& settings) override {
        std::string request = "settings " + std::to_string(id_);
        KESTRUNE_BEGIN_GCC_RESTRICT_FALSE_POSITIVE
        for (const auto& m : settings.modes)
            request += " " + std::to_string(m.width) + "x" + std::to_string(m.height) + "@" + number(m.refreshRate);
        KESTRUNE_END_GCC_RESTRICT_FALSE_POSITIVE
        request += std::string(" hiDPI ") + (settings.hiDPI ? "1" : "0");
        server_->record(request);
        std::lock_guard guard(server_->lock_);
        if (server_->failures_.applySettings || settings.modes.empty()) return false;
        for (auto& d : server_->displays_)
            if (d.id == id_) {
                // The first mode becomes the current one, completed with the size in bounds; the
                // others are only logged.
                const auto& m = settings.modes.front();
                d.mode = Mode{m.width, m.height, int64_t(d.bounds.width), int64_t(d.bounds.height), m.refreshRate};
            }
        return true;
    }

private:
    std::shared_ptr<FakeDisplayServer> server_;
    DisplayID id_;
};

void FakeDisplayServer::record(std::string request) {
    std::lock_guard guard(lock_);
    requests_.push_back(std::move(request));
}

// Call with lock_ held and do not keep the pointer past it, because plugging or unplugging can
// move the elements. Null means an unknown display.
const FakeDisplayServer::Display* FakeDisplayServer::find(DisplayID id) const {
    for (const auto& d : displays_)
        if (d.id == id) return &d;
    return nullptr;
}

// Observers get two notices, one with beginFlag and one without. The display is already listed at
// the first, and they may query the server because the lock is free.
void FakeDisplayServer::plug(const Display& display) {
    {
        std::lock_guard guard(lock_);
        displays_.push_back(display);
    }
    observers_.notify(display.id, beginFlag | addFlag);
    observers_.notify(display.id, addFlag);
}

// The display is gone from the list before the first of the two notices. An unknown id sends none.
void FakeDisplayServer::unplug(DisplayID id) {
    bool found = false;
    {
        std::lock_guard guard(lock_);
        auto it = std::find_if(displays_.begin(), displays_.end(), [id](const Display& d) { return d.id == id; });
        if (it != displays_.end()) {
            displays_.erase(it);
            found = true;
        }
    }
    if (!found) return;
    observers_.notify(id, beginFlag | removeFlag);
    observers_.notify(id, removeFlag);
}

void FakeDisplayServer::setFailures(Failures failures) {
    std::lock_guard guard(lock_);
    failures_ = std::move(failures);
}

std::vector<std::string> FakeDisplayServer::requests() const {
    std::lock_guard guard(lock_);
    return requests_;
}

void FakeDisplayServer::clearRequests() {
    std::lock_guard guard(lock_);
    requests_.clear();
}

std::optional<FakeDisplayServer::Display> FakeDisplayServer::display(DisplayID id) const {
    std::lock_guard guard(lock_);
    const Display* d = find(id);
    // Returned as a copy, since the pointer is good only under the lock.
    return d ? std::optional<Display>(*d) : std::nullopt;
}

size_t FakeDisplayServer::observerCount() const {
    return observers_.count();
}

std::vector<DisplayServer::DisplayID> FakeDisplayServer::onlineDisplays() const {
    std::lock_guard guard(lock_);
    std::vector<DisplayID> ids;
    for (const auto& d : displays_)
        ids.push_back(d.id);
    return ids;
}

uint32_t FakeDisplayServer::vendorNumber(DisplayID display) const {
    std::lock_guard guard(lock_);
    const Display* d = find(display);
    // An unknown display gives a neutral value here and in the lookups below: 0, false, an empty
    // name, no mode or a default Rect.
    return d ? d->vendor : 0;
}

bool FakeDisplayServer::isBuiltin(DisplayID display) const {
    std::lock_guard guard(lock_);
    const Display* d = find(display);
    return d && d->isBuiltin;
}

bool FakeDisplayServer::isMain(DisplayID display) const {
    std::lock_guard guard(lock_);
    const Display* d = find(display);
    return d && d->isMain;
}

std::string FakeDisplayServer::screenName(DisplayID display) const {
    std::lock_guard guard(lock_);
    const Display* d = find(display);
    return d ? d->name : "";
}

std::optional<DisplayServer::Mode> FakeDisplayServer::displayMode(DisplayID display) const {
    std::lock_guard guard(lock_);
    const Display* d = find(display);
    return d ? d->mode : std::nullopt;
}

Rect FakeDisplayServer::bounds(uint32_t displayID) const {
    std::lock_guard guard(lock_);
    const Display* d = find(displayID);
    return d ? d->bounds : Rect{};
}

DisplayServer::BegunConfiguration FakeDisplayServer::beginConfiguration() {
    record("begin");
    std::lock_guard guard(lock_);
    // The caller gets either a transaction with success or a null one with the error code.
    if (failures_.begin) return {nullptr, configurationRefused};
    return {std::make_unique<SimulatedConfiguration>(shared_from_this()), success};
}

DisplayServer::DisplayID FakeDisplayServer::mirrorsDisplay(DisplayID display) const {
    std::lock_guard guard(lock_);
    const Display* d = find(display);
    return d ? d->mirrors : 0;
}

void FakeDisplayServer::restorePermanentConfiguration() {
    record("restore");
    std::lock_guard guard(lock_);
    // Nothing is saved until a configuration completes, so a restore before that is logged and
    // changes nothing.
    if (!permanent_) return;
    // Displays plugged in since keep their own state, unmirrored.
    for (auto& d : displays_) {
        const Display* before = nullptr;
        for (const auto& p : *permanent_)
            if (p.id == d.id) before = &p;
        // Only bounds, isMain and mirrors go back; a mode applied in the meantime stays. Displays
        // unplugged since the save are not brought back.
        if (before) {
            d.bounds = before->bounds;
            d.isMain = before->isMain;
        }
        d.mirrors = before ? before->mirrors : 0;
    }
    // Emptied so that the next complete saves the layout afresh.
    permanent_.reset();
}

DisplayServer::ObserverID FakeDisplayServer::addReconfigurationObserver(ReconfigurationCallback callback) {
    return observers_.add(std::move(callback));
}

void FakeDisplayServer::removeReconfigurationObserver(ObserverID id) {
    observers_.remove(id);
}

std::unique_ptr<DisplayServer::VirtualHandle> FakeDisplayServer::createVirtual(const VirtualDescriptor& descriptor) {
    record("create " + descriptor.name + " " + std::to_string(descriptor.maxPixelsWide) + "x" +
           std::to_string(descriptor.maxPixelsHigh));
    Display display;
    {
        std::lock_guard guard(lock_);
        if (failures_.createVirtual) return nullptr;
        // Finds the rightmost edge, where the new display is placed. With one display 1920 wide at
        // x 0 and another 2560 wide at x 1920, it starts at 4480. Beginning from 0 keeps it from
        // landing left of the origin.
        double right = 0;
        for (const auto& d : displays_)
            right = std::max(right, d.bounds.x + d.bounds.width);
        display.id = nextVirtual_++;
        display.vendor = descriptor.vendorID;
        display.name = descriptor.name;
        display.bounds = Rect{right, 0, double(descriptor.maxPixelsWide), double(descriptor.maxPixelsHigh)};
        display.isMain = displays_.empty();
        // Registered before plug, so observers of the arrival already find isOwnVirtual true.
        virtuals_.insert(display.id);
    }
    plug(display);
    return std::make_unique<SimulatedVirtual>(shared_from_this(), display.id);
}

bool FakeDisplayServer::isOwnVirtual(DisplayID display) const {
    std::lock_guard guard(lock_);
    return virtuals_.count(display) > 0;
}

} // namespace kestrune
