#pragma once

#include "KestruneHost/Session/HostLog.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kestrune::testing {

// Points the host log at a fresh folder before anything in this test program logs, and reads its lines back
// without the time stamp.
class HostLogCapture {
public:
    static HostLogCapture& shared() {
        static HostLogCapture capture;
        return capture;
    }

    std::vector<std::string> lines() const {
        hostLogFlush();
        std::vector<std::string> result;
        std::ifstream file(hostLogPath());
        std::string line;
        while (std::getline(file, line))
            result.push_back(line.size() > 13 ? line.substr(13) : line);
        return result;
    }
    size_t mark() const { return lines().size(); }
    std::vector<std::string> since(size_t mark) const {
        auto all = lines();
        return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())),
                                        all.end());
    }

private:
    HostLogCapture() {
        std::string pattern = (std::filesystem::temp_directory_path() / "host-log-XXXXXX").string();
        if (mkdtemp(pattern.data())) setenv("XDG_STATE_HOME", pattern.c_str(), 1);
    }
};

// Installed at load time, so the log path is fixed before the first line.
inline const bool hostLogCaptureInstalled = (HostLogCapture::shared(), true);

} // namespace kestrune::testing
