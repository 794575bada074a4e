#pragma once

#include <exception>
#include <optional>

namespace kestrune::testing {

// The error inside `error` when it holds an E; absent for no error or another type.
template <typename E> std::optional<E> errorOf(std::exception_ptr error) {
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const E& e) {
        return e;
    } catch (...) {
    }
    return std::nullopt;
}

} // namespace kestrune::testing
