#include "KestruneKit/Support/Environment.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>

namespace kestrune {

namespace {
std::mutex readerLock;
std::shared_ptr<const Environment::Reader> readerOverride;
}  // namespace

std::optional<std::string> Environment::get(const std::string& name) {
    std::shared_ptr<const Reader> reader;
    {
        std::lock_guard<std::mutex> guard(readerLock);
        reader = readerOverride;
    }
    if (reader) return (*reader)(name);
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

void Environment::overrideForTesting(Reader reader) {
    std::lock_guard<std::mutex> guard(readerLock);
    readerOverride = std::make_shared<const Reader>(std::move(reader));
}

void Environment::resetForTesting() {
    std::lock_guard<std::mutex> guard(readerLock);
    readerOverride.reset();
}

}  // namespace kestrune
