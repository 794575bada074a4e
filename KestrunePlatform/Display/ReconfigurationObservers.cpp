/*
 * Keeps the registered callbacks and calls them one after another for each display change. A
 * notification works from a snapshot of ids and looks each one up again, so observers can come and
 * go while it runs. The running count of an observer ties notify() to remove(), which waits on it.
 */
#include "KestrunePlatform/Display/ReconfigurationObservers.hpp"

#include <vector>

namespace kestrune {

DisplayServer::ObserverID ReconfigurationObservers::add(DisplayServer::ReconfigurationCallback callback) {
    MutexLock guard(lock_);
    auto id = next_++;
    observers_[id] = Observer{std::move(callback), 0, {}};
    return id;
}

void ReconfigurationObservers::remove(DisplayServer::ObserverID id) {
    MutexLock guard(lock_);
    // The wait releases the lock and another thread may erase the entry meanwhile, so the
    // predicate and the final erase look it up by id instead of using this iterator.
    auto it = observers_.find(id);
    if (it == observers_.end()) return;
    if (!(it->second.running > 0 && it->second.callingThread == std::this_thread::get_id()))
        callbackEnded_.wait(guard, [&]() KESTRUNE_REQUIRES(lock_) {
            auto now = observers_.find(id);
            return now == observers_.end() || now->second.running == 0;
        });
    observers_.erase(id);
}

void ReconfigurationObservers::notify(DisplayServer::DisplayID display, uint32_t flags) {
    std::vector<DisplayServer::ObserverID> ids;
    {
        MutexLock guard(lock_);
        for (const auto& [id, _] : observers_)
            ids.push_back(id);
    }
    for (auto id : ids) {
        DisplayServer::ReconfigurationCallback callback;
        {
            MutexLock guard(lock_);
            auto it = observers_.find(id);
            if (it == observers_.end()) continue;
            ++it->second.running;
            it->second.callingThread = std::this_thread::get_id();
            // Calls a copy, so a callback that removes itself doesn't destroy the function being
            // executed.
            callback = it->second.callback;
        }
        callback(display, flags);
        {
            MutexLock guard(lock_);
            if (auto it = observers_.find(id); it != observers_.end()) --it->second.running;
        }
        callbackEnded_.notify_all();
    }
}

size_t ReconfigurationObservers::count() const {
    MutexLock guard(lock_);
    return observers_.size();
}

} // namespace kestrune
