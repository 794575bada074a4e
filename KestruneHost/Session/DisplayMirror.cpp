/*
 * Makes the physical displays mirror one master display and undoes that when the mirror ends.
 * start() picks the candidates, commits them in one configuration and then watches for added
 * displays, which go through the same configure() after a short delay. restore() puts the
 * permanent configuration back, and the destructor calls it too. The restored_ flag ties these
 * together: once set, no late task mirrors anything and a second restore does nothing.
 */
#include "KestruneHost/Session/DisplayMirror.hpp"

#include "KestruneHost/Session/HostLog.hpp"
#include "KestruneKit/Support/CompilerWarnings.hpp"
#include "KestruneKit/Support/QueueAssert.hpp"

#include <charconv>
#include <cmath>

namespace kestrune {

namespace {

// Shortest decimal form that still shows a fraction: 0.0, 1512.0, -76.0, 1.5.
std::string pointNumber(double value) {
    char text[64];
    auto result = std::to_chars(text, text + sizeof text, value);
    std::string out(text, result.ptr);
    // 1512 becomes "1512.0", while 1.5 and 1e+30 stay as they are; the "n" keeps inf and nan from
    // gaining a fraction.
    if (out.find_first_of(".en") == std::string::npos) out += ".0";
    return out;
}

std::string code(int32_t value) {
    return std::to_string(value);
}

} // namespace

DisplayMirror::DisplayMirror(std::shared_ptr<DisplayServer> server, std::shared_ptr<MainQueue> mainQueue,
                             uint32_t master)
    : server_(std::move(server)), mainQueue_(std::move(mainQueue)), master_(master) {}

DisplayMirror::~DisplayMirror() {
    // Dropping the mirror ends it like restore(): the change is only ever for the running host.
    restore();
}

std::string DisplayMirror::rectText(Rect rect) {
    KESTRUNE_BEGIN_GCC_RESTRICT_FALSE_POSITIVE
    return "(" + pointNumber(rect.x) + ", " + pointNumber(rect.y) + ", " + pointNumber(rect.width) + ", " +
           pointNumber(rect.height) + ")";
    KESTRUNE_END_GCC_RESTRICT_FALSE_POSITIVE
}

std::string DisplayMirror::modeText(const DisplayServer& server, uint32_t id) {
    auto mode = server.displayMode(id);
    if (!mode) return "no mode";
    double rate = mode->refreshRate;
    // Dropping the fraction of a rate that is not a number or beyond any mode would be undefined.
    int64_t hertz = std::isfinite(rate) && rate > 0 && rate < 1e9 ? int64_t(rate) : 0;
    return std::to_string(mode->width) + "x" + std::to_string(mode->height) + " pt (" +
           std::to_string(mode->pixelWidth) + "x" + std::to_string(mode->pixelHeight) + " px, " +
           std::to_string(hertz) + " Hz)";
}

// Gives the smallest rectangle of the pixels' aspect ratio that covers r, centred on it. With r at
// the origin, 1600 wide and 1000 high, 1600x1200 pixels give a height of 1200 starting at y =
// -100.
Rect DisplayMirror::coverRect(int64_t pixelWidth, int64_t pixelHeight, Rect r) {
    // Written as !(x > 0) so that a NaN size is turned away too, before the divisions.
    if (!(r.width > 0) || !(r.height > 0) || pixelWidth < 1 || pixelHeight < 1) return r;
    double aspect = double(pixelWidth) / double(pixelHeight);
    if (aspect < r.width / r.height) {
        double height = r.width / aspect;
        return Rect{r.minX(), r.midY() - height / 2, r.width, height};
    }
    double width = aspect * r.height;
    return Rect{r.midX() - width / 2, r.minY(), width, r.height};
}

std::vector<DisplayInventory::Display>
DisplayMirror::candidates(const std::vector<DisplayInventory::Display>& displays) const {
    std::vector<DisplayInventory::Display> result;
    for (const auto& d : displays)
        if (d.id != master_ && DisplayInventory::isPhysical(d)) result.push_back(d);
    return result;
}

// Returns nothing on success, else the reason in words. Changes are staged on one configuration
// and take effect at complete(); a step that fails before that cancels it. The caller decides what
// a failure means: start() restores everything, followNewDisplays() only logs it.
std::optional<std::string> DisplayMirror::configure(const std::vector<DisplayInventory::Display>& displays) {
    auto [config, error] = server_->beginConfiguration();
    if (error != DisplayServer::success || !config) return "CGBeginDisplayConfiguration failed";

    if (int32_t e = config->configureOrigin(master_, 0, 0); e != DisplayServer::success) {
        config->cancel();
        return "moving display " + std::to_string(master_) + " to the origin failed (" + code(e) + ")";
    }
    std::vector<std::optional<std::string>> before;
    for (const auto& d : displays) {
        // Read before complete(), so the log can show the old mode beside the new one.
        before.push_back(modeText(*server_, d.id));
        if (int32_t e = config->configureMirror(d.id, master_); e != DisplayServer::success) {
            config->cancel();
            return "mirroring display " + std::to_string(d.id) + " (" + d.name + ") failed (" + code(e) + ")";
        }
    }
    if (int32_t e = config->complete(); e != DisplayServer::success)
        return "CGCompleteDisplayConfiguration failed (" + code(e) + ")";

    std::vector<std::string> notFollowing;
    for (size_t i = 0; i < displays.size(); ++i) {
        const auto& d = displays[i];
        // A successful complete() does not prove that each display followed, so the server is
        // asked again about every one.
        uint32_t m = server_->mirrorsDisplay(d.id);
        hostLog("mirror: display " + std::to_string(d.id) + " (" + d.name + (d.isBuiltin ? ", builtin" : "") + ") " +
                before[i].value_or("?") + " → " + modeText(*server_, d.id) + ", mirrors " + std::to_string(m));
        // Adds to the list across calls, so restore() also reports displays that joined later.
        if (m == master_)
            mirrored_.push_back(d.id);
        else
            notFollowing.push_back(d.name);
    }
    hostLog("mirror: display " + std::to_string(master_) + " is " + (server_->isMain(master_) ? "main" : "NOT main") +
            ", bounds " + rectText(server_->bounds(master_)));
    // One display that stayed out makes the whole call a failure, even if the others now mirror.
    if (notFollowing.empty()) return std::nullopt;
    std::string names;
    for (const auto& name : notFollowing)
        names += (names.empty() ? "" : ", ") + name;
    return names + " did not take the mirror";
}

DisplayMirror::Outcome DisplayMirror::start(const std::shared_ptr<DisplayServer>& server,
                                            const std::shared_ptr<MainQueue>& mainQueue, uint32_t master,
                                            const std::vector<DisplayInventory::Display>& displays) {
    // Must be owned by a shared_ptr, since the observer takes a weak pointer and scheduleFollow()
    // uses shared_from_this().
    auto mirror = std::make_shared<DisplayMirror>(server, mainQueue, master);
    auto c = mirror->candidates(displays);
    if (c.empty()) {
        mirror->restored_ = true; // nothing was changed
        return Outcome::nothingToMirror();
    }
    if (auto reason = mirror->configure(c)) {
        server->restorePermanentConfiguration();
        mirror->restored_ = true; // restored just now; dropping it must not restore or log again
        return Outcome::failed(*reason);
    }
    // Weak, so the observer does not keep the mirror alive and its owner can end it by dropping
    // it.
    std::weak_ptr<DisplayMirror> weak = mirror;
    std::weak_ptr<MainQueue> queue = mainQueue;
    mirror->observer_ = server->addReconfigurationObserver([weak, queue](uint32_t, uint32_t flags) {
        // Passes only when the add flag is set and the begin flag is not, so the notice that a
        // change is beginning is ignored.
        if ((flags & (DisplayServer::addFlag | DisplayServer::beginFlag)) != DisplayServer::addFlag) return;
        auto self = weak.lock();
        auto main = queue.lock();
        if (self && main) main->post([self] { self->scheduleFollow(); });
    });
    return Outcome::mirroredBy(mirror);
}

// Gathers a burst of added displays into one pass: three arriving within the 500 ms cause a single
// run, timed from the first.
void DisplayMirror::scheduleFollow() {
    KESTRUNE_ASSERT_ON(*mainQueue_);
    if (followPending_) return;
    followPending_ = true;
    mainQueue_->postAfter(std::chrono::milliseconds(500), [self = shared_from_this()] { self->followNewDisplays(); });
}

void DisplayMirror::followNewDisplays() {
    KESTRUNE_ASSERT_ON(*mainQueue_);
    followPending_ = false;
    // The delayed task holds the mirror alive and can run after restore(), which it must not undo.
    if (restored_) return;
    std::vector<DisplayInventory::Display> fresh;
    // Displays already mirroring the master are left out, so an unrelated addition causes no new
    // configuration.
    for (const auto& d : candidates(DisplayInventory::online(*server_)))
        if (server_->mirrorsDisplay(d.id) != master_) fresh.push_back(d);
    if (fresh.empty()) return;
    if (auto reason = configure(fresh)) hostLog("mirror: new display did not follow: " + *reason);
}

void DisplayMirror::stopObserving() {
    if (observer_) server_->removeReconfigurationObserver(*observer_);
    observer_.reset();
}

void DisplayMirror::restore() {
    if (restored_) return;
    // Set before any work, so a later call, such as the destructor's, returns at once.
    restored_ = true;
    // Observing ends first, so changes made by the restore itself are not taken for new displays
    // to mirror.
    stopObserving();
    server_->restorePermanentConfiguration();
    for (uint32_t id : mirrored_)
        hostLog("mirror: display " + std::to_string(id) + " restored, now " + modeText(*server_, id) +
                (server_->mirrorsDisplay(id) != 0 ? ", still mirroring" : ""));
}

} // namespace kestrune
