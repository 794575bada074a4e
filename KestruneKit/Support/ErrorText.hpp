#pragma once

#include <exception>
#include <string>

namespace kestrune {

// An error's what() for a log line or a status text; "unknown error" for none or one that is no std::exception.
inline std::string errorText(const std::exception_ptr& error) {
    if (!error) return "unknown error";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

} // namespace kestrune
