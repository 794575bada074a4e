#pragma once

#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

namespace kestrune {

// An error that can tell the user, in words, what failed: which file or folder, and the system's reason.
// what() still names the case for the log.
struct DescribedError : std::exception {
    virtual std::string description() const = 0;
};

// The error's description for the user where it has one, else its what().
inline std::string userDescription(const std::exception& error) {
    if (const auto* described = dynamic_cast<const DescribedError*>(&error)) return described->description();
    return error.what();
}

// "the folder /x could not be created (Not a directory)": a step on a path and the system's words for errno.
inline std::string failedStep(const char* what, const std::filesystem::path& path, const char* step, int code) {
    return std::string(what) + " " + path.string() + " could not be " + step + " (" +
           std::generic_category().message(code) + ")";
}

} // namespace kestrune
