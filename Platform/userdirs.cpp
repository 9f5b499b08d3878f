/*
 * Finds the current user's configuration, data and runtime folders and creates folders with a
 * chosen mode. Each lookup takes an absolute path from the environment first, then falls back to a
 * folder under the home folder or, for the runtime folder, to per-user paths checked for owner and
 * mode. An empty path means that nothing was found, and makeFolders answers it with ENOENT.
 */
#include "Platform/userdirs.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/uniquefd.h"

namespace {

std::filesystem::path absoluteFromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/')
        return {};
    return std::filesystem::path(value);
}

std::filesystem::path homeFolder() {
    std::filesystem::path home = absoluteFromEnvironment("HOME");
    if (!home.empty())
        return home;
    // sysconf gives -1 when the system names no limit; the fixed size is used then.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // A missing entry is not an error for getpwuid_r: it returns 0 and leaves found null. The
    // strings of entry lie in buffer, so the path is copied out before returning.
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return {};
    if (found->pw_dir == nullptr || found->pw_dir[0] != '/')
        return {};
    return std::filesystem::path(found->pw_dir);
}

std::filesystem::path xdgFolder(const char* variable, const char* underHome) {
    std::filesystem::path folder = absoluteFromEnvironment(variable);
    if (!folder.empty())
        return folder;
    std::filesystem::path home = homeFolder();
    if (home.empty())
        return {};
    return home / underHome;
}

// A folder only this user may use: its own, no link, closed to others.
bool isOwnPrivateFolder(const std::filesystem::path& folder) {
    // lstat looks at a link itself, so a link to a folder is refused. A mode of 0750 fails, as
    // 0750 & 077 is 050.
    struct stat info {};
    return lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid() &&
           (info.st_mode & 077) == 0;
}

} // namespace

std::filesystem::path userRuntimeDir() {
    std::filesystem::path folder = absoluteFromEnvironment("XDG_RUNTIME_DIR");
    if (!folder.empty())
        return folder;
    const std::string uid = std::to_string(geteuid());
    if (std::filesystem::path run = "/run/user/" + uid; isOwnPrivateFolder(run))
        return run;
    // /tmp is shared: a folder someone else made there first is not taken.
    const std::filesystem::path fallback = "/tmp/vantry-" + uid;
    // An existing entry is no failure yet; the check below decides for new and old alike.
    if (mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST)
        return {};
    return isOwnPrivateFolder(fallback) ? fallback : std::filesystem::path();
}

std::filesystem::path userConfigHome() {
    return xdgFolder("XDG_CONFIG_HOME", ".config");
}

std::filesystem::path userDataHome() {
    return xdgFolder("XDG_DATA_HOME", ".local/share");
}

int makeFolders(const std::filesystem::path& folder, mode_t mode) {
    if (folder.empty())
        return ENOENT;
    std::filesystem::path current;
    // Normalising resolves "..", and a trailing slash yields an empty last part, which is skipped.
    for (const auto& part : folder.lexically_normal()) {
        current /= part;
        if (part.empty() || part == "/")
            continue;
        // Trying mkdir first leaves no gap between a check and the creation in which another
        // process could make the folder.
        if (mkdir(current.c_str(), mode) == 0) {
            // mkdir leaves the bits that the umask takes away; the mode asked for is meant exactly.
            if (chmod(current.c_str(), mode) != 0)
                return errno;
            continue;
        }
        int error = errno;
        struct stat info {};
        if (error != EEXIST)
            return error;
        // stat follows links, so a link to a folder counts as one.
        if (stat(current.c_str(), &info) != 0)
            return errno;
        if (!S_ISDIR(info.st_mode))
            return ENOTDIR;
    }
    return 0;
}

int makePrivateFolder(const std::filesystem::path& folder) {
    if (const int error = makeFolders(folder, 0700); error != 0)
        return error;
    // Mode check and change both go through the descriptor, so they concern the same folder even
    // if the name is moved meanwhile.
    const UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat info {};
    if (!fd || fstat(fd.get(), &info) != 0)
        return errno;
    if ((info.st_mode & 077) != 0 && fchmod(fd.get(), 0700) != 0)
        return errno;
    return 0;
}
