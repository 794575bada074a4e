/*
 * Allows the pass-through cipher only while its environment variable reads exactly "1"; otherwise
 * construction throws.
 */
#include "KestruneKit/Wire/NullRecordCipher.hpp"

#include "KestruneKit/Support/Environment.hpp"

namespace kestrune {

bool NullRecordCipher::isEnabled() {
    auto value = Environment::get(environmentVariable);
    return value && *value == "1";
}

NullRecordCipher::NullRecordCipher() {
    if (!isEnabled()) throw Error{};
}

} // namespace kestrune
