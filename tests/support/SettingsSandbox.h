#pragma once

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "FileBytes.h"
#include "ScopedEnv.h"
#include "TempDir.h"

// Fixtures for tests of the settings store and the data protection: temporary folders that
// stand in for the user's and the machine's folders, and child processes for tests that need
// another process or an ordinary user.

/// Points the user's config and data folders and the machine's config folder into a
/// temporary folder. Nothing is created below them until the code under test does it.
class SettingsSandbox final {
public:
    SettingsSandbox()
        : Config("XDG_CONFIG_HOME", (Root.path() / "config").string()),
          Data("XDG_DATA_HOME", (Root.path() / "data").string()),
          Machine("ZENTRIX_MACHINE_CONFIG_DIR", (Root.path() / "machine").string()) {}

    [[nodiscard]] const std::filesystem::path& root() const { return Root.path(); }
    [[nodiscard]] std::filesystem::path userStore() const {
        return Root.path() / "config/Vantry/registry.db";
    }
    [[nodiscard]] std::filesystem::path machineStore() const {
        return Root.path() / "machine/Vantry/registry.db";
    }
    [[nodiscard]] std::filesystem::path keyFile() const { return Root.path() / "data/Vantry/protect.key"; }

private:
    TempDir Root;
    ScopedEnv Config;
    ScopedEnv Data;
    ScopedEnv Machine;
};

inline unsigned fileMode(const std::filesystem::path& file) {
    struct stat info {};
    if (stat(file.c_str(), &info) != 0)
        return 0;
    return info.st_mode & 07777;
}

/// Exit code of `body` run in a forked child; -1 when the child did not exit normally.
inline int runInChild(const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0)
        _exit(body());
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

/// Runs each body in its own child at the same moment: all children wait on a pipe until
/// every one of them has been started. Returns the exit codes in order.
inline std::vector<int> runTogether(const std::vector<std::function<int()>>& bodies) {
    int gate[2];
    if (pipe(gate) != 0)
        return std::vector<int>(bodies.size(), -1);
    std::vector<pid_t> children;
    for (const auto& body : bodies) {
        pid_t pid = fork();
        if (pid == 0) {
            close(gate[1]);
            char ignored = 0;
            while (read(gate[0], &ignored, 1) > 0) {
            }
            _exit(body());
        }
        children.push_back(pid);
    }
    close(gate[0]);
    close(gate[1]);
    std::vector<int> codes;
    for (pid_t pid : children) {
        int status = 0;
        bool exited = pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status);
        codes.push_back(exited ? WEXITSTATUS(status) : -1);
    }
    return codes;
}

/// In a child process: drops root for the "nobody" user, so that file modes count. Returns
/// false when that fails. Without root the process is an ordinary user already.
inline bool becomeOrdinaryUser() {
    if (geteuid() != 0)
        return true;
    const gid_t nogroup = 65534;
    const uid_t nobody = 65534;
    return setgroups(0, nullptr) == 0 && setgid(nogroup) == 0 && setuid(nobody) == 0;
}
