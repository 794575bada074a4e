#include "KestrunePlatform/Desktop/XdgFiles.hpp"

#include "KestruneKit/Support/CompilerWarnings.hpp"
#include "KestruneKit/Support/Environment.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrune {

namespace {

std::filesystem::path xdgHome(const char* variable, const std::filesystem::path& fallback) {
    if (auto value = Environment::get(variable); value && !value->empty() && value->front() == '/') return *value;
    return std::filesystem::path(Environment::get("HOME").value_or("")) / fallback;
}

}  // namespace

std::filesystem::path xdgConfigHome() {
    return xdgHome("XDG_CONFIG_HOME", ".config");
}

std::filesystem::path xdgDataHome() {
    return xdgHome("XDG_DATA_HOME", std::filesystem::path(".local") / "share");
}

int writeFileAtomically(const std::filesystem::path& url, const std::string& bytes, mode_t mode,
                        int (*beforeRename)(const std::filesystem::path&, void*), void* context) {
    std::filesystem::path folder = url.parent_path();
    KESTRUNE_BEGIN_GCC_RESTRICT_FALSE_POSITIVE
    std::string temporary = (folder / ("." + url.filename().string() + ".XXXXXX")).string();
    KESTRUNE_END_GCC_RESTRICT_FALSE_POSITIVE
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return errno;
    size_t written = 0;
    int code = 0;
    while (written < bytes.size() && code == 0) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) code = n < 0 ? errno : EIO;
        else written += static_cast<size_t>(n);
    }
    if (code == 0 && (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0)) code = errno;
    if (::close(fd) != 0 && code == 0) code = errno;
    if (code == 0 && beforeRename) code = beforeRename(url, context);
    if (code == 0 && ::rename(temporary.c_str(), url.c_str()) != 0) code = errno;
    if (code != 0) {
        ::unlink(temporary.c_str());
        return code;
    }
    int folderFd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd >= 0) {
        ::fsync(folderFd);  // makes the rename durable; a failure here loses nothing already written
        ::close(folderFd);
    }
    return 0;
}

}  // namespace kestrune
