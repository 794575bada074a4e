#pragma once

#include <array>
#include <cstdio>
#include <string>

namespace kestrune::testing {

// Runs a shell command (xrandr and the like) and returns what it printed, standard error included.
inline std::string runCommand(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen((command + " 2>&1").c_str(), "r")) {
        std::array<char, 512> buffer;
        while (fgets(buffer.data(), int(buffer.size()), pipe))
            out += buffer.data();
        pclose(pipe);
    }
    return out;
}

} // namespace kestrune::testing
