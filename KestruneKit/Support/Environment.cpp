/*
 * Answers environment lookups from an installed reader if there is one, otherwise from getenv. The
 * override is shared by all threads and guarded by a lock.
 */
#include "KestruneKit/Support/Environment.hpp"

#include "KestruneKit/Support/ThreadAnnotations.hpp"

#include <cstdlib>
#include <memory>

namespace kestrune {

namespace {
Mutex readerLock;
std::shared_ptr<const Environment::Reader> readerOverride KESTRUNE_GUARDED_BY(readerLock);
} // namespace

std::optional<std::string> Environment::get(const std::string& name) {
    std::shared_ptr<const Reader> reader;
    {
        MutexLock guard(readerLock);
        // Copying the pointer lets the reader run after the lock is released: it may call back
        // into Environment, and a concurrent reset cannot destroy it mid-call.
        reader = readerOverride;
    }
    if (reader) return (*reader)(name);
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

void Environment::overrideForTesting(Reader reader) {
    MutexLock guard(readerLock);
    readerOverride = std::make_shared<const Reader>(std::move(reader));
}

void Environment::resetForTesting() {
    MutexLock guard(readerLock);
    readerOverride.reset();
}

} // namespace kestrune
