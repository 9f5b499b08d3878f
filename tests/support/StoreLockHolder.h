#pragma once

#include <filesystem>

#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

/// Another process that holds an exclusive lock on an SQLite file, as a second copy of the
/// program in the middle of a write would, until release() or the end of the object.
class TStoreLockHolder final {
public:
    explicit TStoreLockHolder(const std::filesystem::path& store) {
        int ready[2];
        int release[2];
        if (pipe(ready) != 0)
            return;
        if (pipe(release) != 0) {
            close(ready[0]);
            close(ready[1]);
            return;
        }
        Child = fork();
        if (Child == 0) {
            close(ready[0]);
            close(release[1]);
            sqlite3* db = nullptr;
            if (sqlite3_open(store.c_str(), &db) != SQLITE_OK ||
                sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK)
                _exit(1);
            const char held = 1;
            if (write(ready[1], &held, 1) != 1)
                _exit(2);
            char ignored = 0;
            while (read(release[0], &ignored, 1) > 0) {
            }
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close(db);
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        Release = release[1];
        char held = 0;
        Held = Child > 0 && read(ready[0], &held, 1) == 1;
        close(ready[0]);
    }
    TStoreLockHolder(const TStoreLockHolder&) = delete;
    TStoreLockHolder& operator=(const TStoreLockHolder&) = delete;
    ~TStoreLockHolder() { release(); }

    /// Whether the other process got the lock.
    [[nodiscard]] bool holding() const { return Held; }

    /// Lets the other process give up the lock and end, and waits for it.
    void release() {
        if (Release >= 0) {
            close(Release);
            Release = -1;
        }
        if (Child > 0) {
            int status = 0;
            waitpid(Child, &status, 0);
            Child = -1;
        }
        Held = false;
    }

private:
    pid_t Child = -1;
    int Release = -1;
    bool Held = false;
};
