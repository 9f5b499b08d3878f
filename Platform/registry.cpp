/*
 * Answers registry-style calls from SQLite files, one for the current user and one for the
 * machine. A call first turns its handle and subkey into a root and a path, then works on that
 * root's file inside a transaction, and SQLite or errno results come back as registry error codes.
 * Each opened key holds a connection of its own and sits in one shared set until it is closed, so
 * a handle is looked up there before it is followed. The two root handles are never in that set; a
 * value, enumeration, delete or rename call on one opens a key just for its own length. The end of
 * the file moves a damaged store aside and bounds how long calls wait for locks.
 */
#include "Platform/registry.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include "Platform/livehandles.h"
#include "Platform/ownedptr.h"
#include "Platform/textcase.h"
#include "Platform/uniquefd.h"
#include "Platform/userdirs.h"

namespace {

using DatabasePtr = OwnedPtr<sqlite3, sqlite3_close_v2>;
using StatementPtr = OwnedPtr<sqlite3_stmt, sqlite3_finalize>;

// Marks a file as a store of ours; a SQLite file without it is someone else's.
constexpr int kApplicationId = 0x5A585247;
// inspectStore wants exactly this number. Raising it alone turns existing files into ERROR_BADDB,
// which registrySetAsideDamagedStore answers by moving the file away.
constexpr int kSchemaVersion = 1;

// Holds no BEGIN or COMMIT because createAndOpen runs it inside a transaction already begun, while
// createStoreFile adds its own around it. NOCASE makes key and value names match whatever the case
// of their ASCII letters, and the row '' is the root key that openExisting looks for when a root
// handle is used.
constexpr const char* kSchema =
    "CREATE TABLE keys(path TEXT NOT NULL COLLATE NOCASE PRIMARY KEY) WITHOUT ROWID;"
    "CREATE TABLE vals(key TEXT NOT NULL COLLATE NOCASE,"
    " name TEXT NOT NULL COLLATE NOCASE,"
    " type INTEGER NOT NULL, data BLOB NOT NULL,"
    " PRIMARY KEY(key, name)) WITHOUT ROWID;"
    "INSERT INTO keys(path) VALUES('');"
    "PRAGMA application_id = 1515737671;"
    "PRAGMA user_version = 1;";
static_assert(kApplicationId == 1515737671);

// Asking for any one of these rights makes openExisting open the file read-write; without them the
// connection is read-only.
constexpr REGSAM kWritingRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK |
                                  0x10000 /* DELETE */ | 0x40000 /* WRITE_DAC */ | 0x80000 /* WRITE_OWNER */;

// Shared by all threads, hence atomic; in milliseconds.
std::atomic<int> BusyTimeoutMs{10000};
// A point in time rather than a duration, so that several waits in a row draw on one budget. Unset
// means that only the busy timeout counts.
thread_local std::optional<std::chrono::steady_clock::time_point> WaitDeadline;

// How long the next step may wait for a lock: the busy timeout, cut to what is left of the
// thread's wait limit.
int busyTimeoutNow() {
    int timeout = BusyTimeoutMs.load();
    if (WaitDeadline) {
        // Rounded up so that a remainder of 0.4 ms still waits 1 ms instead of 0. With a timeout
        // of 10000, 2500 ms left gives 2500, and a deadline already passed gives 0, which makes
        // SQLite report a held lock at once.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*WaitDeadline - std::chrono::steady_clock::now());
        timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, timeout));
    }
    return timeout;
}

} // namespace

/// An open key: its own connection to the root's store, the path below the root and the
/// rights it was opened with.
struct HKEY__ { // NOLINT(bugprone-reserved-identifier): the platform API's own name
    // One of the two root handles, never another open key: resolveTarget copies the parent's Root
    // down.
    HKEY Root;
    // Without a leading or trailing separator, and empty for the root key. It keeps the letter
    // case the caller used, so comparisons have to ignore case.
    std::string Path;
    // Tested by readStore and changeStore on each operation. The connection alone does not enforce
    // it, since createAndOpen opens the file read-write whatever rights were asked for.
    REGSAM Access;
    // No transaction stays open on it between calls, so an idle open key does not hold up other
    // writers.
    DatabasePtr Db;
};

namespace {

// Owns the keys behind the handles given out; RegCloseKey takes them back and thereby closes their
// connections.
LiveHandles<HKEY__> OpenKeys;

bool isRoot(HKEY hKey) {
    return hKey == HKEY_CURRENT_USER || hKey == HKEY_LOCAL_MACHINE;
}

// The one place where SQLite's results become the registry's.
LONG errorFromSqlite(int rc, LONG otherwise) {
    // The low byte of an extended result is its primary code: SQLITE_BUSY_SNAPSHOT, 517, is 0x205
    // and lands on SQLITE_BUSY, 5. Codes not listed, such as I/O errors, become `otherwise`, by
    // which the caller says whether it was opening, reading or writing.
    switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
        return ERROR_SUCCESS;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return ERROR_LOCK_VIOLATION;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_FORMAT:
    case SQLITE_SCHEMA:
        return ERROR_BADDB;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return ERROR_ACCESS_DENIED;
    case SQLITE_FULL:
        return ERROR_DISK_FULL;
    case SQLITE_NOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_CANTOPEN:
        return ERROR_CANTOPEN;
    default:
        return otherwise;
    }
}

LONG errorFromErrno(int error) {
    switch (error) {
    case 0:
        return ERROR_SUCCESS;
    case EACCES:
    case EPERM:
    // A read-only file system counts as refused access, the same answer that SQLITE_READONLY gets
    // above.
    case EROFS:
        return ERROR_ACCESS_DENIED;
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOSPC:
    case EDQUOT:
        return ERROR_DISK_FULL;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
        return ERROR_BAD_PATHNAME;
    default:
        return ERROR_CANTOPEN;
    }
}

struct StoreLocation {
    std::filesystem::path Folder;
    mode_t FolderMode = 0;
    mode_t FileMode = 0;
    [[nodiscard]] std::filesystem::path file() const { return Folder / "registry.db"; }
};

std::filesystem::path machineConfigBase() {
    const char* overridden = std::getenv("ZENTRIX_MACHINE_CONFIG_DIR");
    // Only an absolute path is taken. A relative one would make the store depend on the current
    // folder, so it is ignored just like an unset or empty variable.
    if (overridden != nullptr && overridden[0] == '/')
        return std::filesystem::path(overridden);
    return std::filesystem::path("/etc/xdg");
}

// Gives nothing for a handle that is no root, and for the user's root when no configuration folder
// is known; openStore then answers ERROR_CANTOPEN.
std::optional<StoreLocation> storeLocation(HKEY root) {
    if (root == HKEY_CURRENT_USER) {
        std::filesystem::path base = userConfigHome();
        if (base.empty())
            return std::nullopt;
        return StoreLocation{base / "Vantry", 0700, 0600};
    }
    // The machine's store is readable by everyone and writable by its owner, whereas the user's
    // store above is closed to others.
    if (root == HKEY_LOCAL_MACHINE)
        return StoreLocation{machineConfigBase() / "Vantry", 0755, 0644};
    return std::nullopt;
}

int execute(sqlite3* db, const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

// On failure the pointer is null and `rc` says why, so callers test `rc` before they bind or step.
StatementPtr prepare(sqlite3* db, const char* sql, int& rc) {
    sqlite3_stmt* statement = nullptr;
    rc = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
    return StatementPtr(statement);
}

int bindText(sqlite3_stmt* statement, int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's string need not outlive the
    // call.
    return sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

/// Rolls back unless committed; every path out of an operation ends the transaction.
class Transaction final {
public:
    // Starts nothing by itself: until begin succeeds the destructor has nothing to undo. Declare
    // it after the DatabasePtr it uses, so that it ends before that pointer closes the connection.
    explicit Transaction(sqlite3* db) : Db(db) {}
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction() {
        // Read transactions end here too, as nobody commits them.
        if (Active)
            execute(Db, "ROLLBACK");
    }

    [[nodiscard]] int begin(bool forWriting) {
        // IMMEDIATE takes the write lock at the start, so the waiting happens here. A plain BEGIN
        // that read first and wrote later could be refused halfway, when another writer got in
        // between.
        int rc = execute(Db, forWriting ? "BEGIN IMMEDIATE" : "BEGIN");
        Active = rc == SQLITE_OK;
        return rc;
    }

    [[nodiscard]] int commit() {
        int rc = execute(Db, "COMMIT");
        // A commit that fails, for example on a lock, can leave the transaction open; Active then
        // stays set and the destructor rolls it back.
        if (rc == SQLITE_OK)
            Active = false;
        return rc;
    }

private:
    sqlite3* Db;
    bool Active = false;
};

std::optional<int> queryNumber(sqlite3* db, const char* sql, int& rc) {
    StatementPtr statement = prepare(db, sql, rc);
    if (rc != SQLITE_OK)
        return std::nullopt;
    rc = sqlite3_step(statement.get());
    if (rc != SQLITE_ROW)
        return std::nullopt;
    // Turns SQLITE_ROW into SQLITE_OK, so that callers chaining several queries have one success
    // value to test.
    rc = SQLITE_OK;
    return sqlite3_column_int(statement.get(), 0);
}

// Empty is a file of zero bytes that may still be given the schema; anything that is neither state
// is reported as an error instead.
enum class StoreState { Ours, Empty };

bool storeFileIsEmpty(sqlite3* db) {
    const char* file = sqlite3_db_filename(db, "main");
    // Asks for the size by name instead of opening the file: closing a second descriptor would
    // drop the locks this process holds on it.
    struct stat info {};
    return file != nullptr && stat(file, &info) == 0 && info.st_size == 0;
}

// Tells our store from an empty file and from anything else, inside the caller's
// transaction. Only a file of no bytes at all is ever given a schema: SQLite reads some
// short foreign files as an empty database, and a write transaction on a truly empty file
// already shows one blank page.
LONG inspectStore(sqlite3* db, StoreState& state) {
    // Each query runs only when the one before gave a number, so `rc` still holds the first
    // failure when `ours` comes out empty.
    int rc = SQLITE_OK;
    std::optional<int> application = queryNumber(db, "PRAGMA application_id", rc);
    std::optional<int> version = application ? queryNumber(db, "PRAGMA user_version", rc) : std::nullopt;
    std::optional<int> ours =
        version
            ? queryNumber(
                  db, "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name IN ('keys', 'vals')",
                  rc)
            : std::nullopt;
    if (!ours)
        return errorFromSqlite(rc, ERROR_CANTREAD);
    // All three must agree. A file with the right id but version 2, or with one of the two tables
    // gone, falls through and ends as ERROR_BADDB unless it has no bytes.
    if (*application == kApplicationId && *version == kSchemaVersion && *ours == 2) {
        state = StoreState::Ours;
        return ERROR_SUCCESS;
    }
    if (storeFileIsEmpty(db)) {
        state = StoreState::Empty;
        return ERROR_SUCCESS;
    }
    return ERROR_BADDB;
}

void configure(sqlite3* db) {
    // Set before the first statement, because inspectStore already reads the file and may meet a
    // lock.
    sqlite3_busy_timeout(db, busyTimeoutNow());
    // The file could come from anywhere; nothing in it may run code of its own.
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
}

// Removes a file SQLite worked on, with the journal it may have left beside it.
void removeWithJournal(const std::filesystem::path& file) {
    (void)unlink(file.c_str());
    (void)unlink((file.string() + "-journal").c_str());
}

// Makes a store with its schema under a temporary name, then links it into place, so that a
// failure (a full disk) leaves no file behind and a store file always opens. Another copy that
// made one first wins; that is no failure.
LONG createStoreFile(const StoreLocation& location) {
    // The temporary file lies in the store's own folder, since link cannot cross file systems.
    // mkostemp writes the chosen name into `pattern`, which is why `temporary` is copied only
    // afterwards.
    std::string pattern = location.file().string() + ".new-XXXXXX";
    UniqueFd fd(mkostemp(pattern.data(), O_CLOEXEC));
    if (!fd)
        return errorFromErrno(errno);
    const std::filesystem::path temporary = pattern;
    // mkostemp creates the file as 0600. fchmod then sets the exact mode, 0644 for the machine's
    // store, without the umask having a say.
    LONG error = fchmod(fd.get(), location.FileMode) == 0 ? ERROR_SUCCESS : errorFromErrno(errno);
    if (error == ERROR_SUCCESS) {
        sqlite3* opened = nullptr;
        const int rc = sqlite3_open_v2(temporary.c_str(), &opened, SQLITE_OPEN_READWRITE, nullptr);
        // Takes ownership before `rc` is looked at, because SQLite can hand out a connection even
        // when opening fails, and that has to be closed as well.
        DatabasePtr db(opened);
        // The schema goes in as one transaction. The connection is then closed by hand rather than
        // by its pointer, so that an error on closing still stops the file from becoming the
        // store.
        if (rc != SQLITE_OK)
            error = errorFromSqlite(rc, ERROR_CANTOPEN);
        else if (const int made = execute(db.get(), (std::string("BEGIN;") + kSchema + "COMMIT;").c_str());
                 made != SQLITE_OK)
            error = errorFromSqlite(made, ERROR_CANTWRITE);
        else if (const int closed = sqlite3_close(db.release()); closed != SQLITE_OK)
            error = errorFromSqlite(closed, ERROR_CANTWRITE);
    }
    // The content has to reach the disk before the name does; otherwise a crash could leave a
    // store file that is there but incomplete.
    if (error == ERROR_SUCCESS && fsync(fd.get()) != 0)
        error = errorFromErrno(errno);
    // Closed before it becomes the store: closing a descriptor of the store would drop the locks
    // of a connection of this process that opened it meanwhile.
    fd.reset();
    // link never replaces an existing file, so when two processes race the first one's store stays
    // and EEXIST counts as success.
    if (error == ERROR_SUCCESS && link(temporary.c_str(), location.file().c_str()) != 0 && errno != EEXIST)
        error = errorFromErrno(errno);
    // After a successful link the file has two names, and dropping the temporary one leaves the
    // store in place. After a failure this removes the leftovers.
    removeWithJournal(temporary);
    return error;
}

bool wantsWriting(REGSAM access) {
    return (access & kWritingRights) != 0;
}

// Sets `db` only on success. With `create` the folders and the file are made when missing; without
// it a missing file gives ERROR_FILE_NOT_FOUND and nothing is made.
LONG openStore(HKEY root, bool create, bool forWriting, DatabasePtr& db) {
    std::optional<StoreLocation> location = storeLocation(root);
    if (!location)
        return ERROR_CANTOPEN;
    const std::filesystem::path file = location->file();
    if (create) {
        if (int error = makeFolders(location->Folder, location->FolderMode); error != 0)
            return errorFromErrno(error);
        // Another process may create the file right after this test; createStoreFile copes with
        // that.
        if (access(file.c_str(), F_OK) != 0 && errno == ENOENT) {
            if (LONG error = createStoreFile(*location); error != ERROR_SUCCESS)
                return error;
        }
    } else {
        struct stat info {};
        if (stat(file.c_str(), &info) != 0)
            return errorFromErrno(errno);
    }
    // Checks with the effective user's rights, so that a refusal comes back with the system's own
    // reason instead of SQLite's general failure to open.
    if (faccessat(AT_FDCWD, file.c_str(), forWriting ? R_OK | W_OK : R_OK, AT_EACCESS) != 0)
        return errorFromErrno(errno);

    sqlite3* opened = nullptr;
    const int flags = forWriting ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
    int rc = sqlite3_open_v2(file.c_str(), &opened, flags, nullptr);
    DatabasePtr owned(opened);
    if (rc != SQLITE_OK)
        return errorFromSqlite(rc, ERROR_CANTOPEN);
    // SQLite may quietly open a file read-only when it cannot have it for writing. Refusing here
    // keeps that from surfacing only at the first write.
    if (forWriting && sqlite3_db_readonly(opened, "main") == 1)
        return ERROR_ACCESS_DENIED;
    configure(opened);
    db = std::move(owned);
    return ERROR_SUCCESS;
}

// Key names are separated by one backslash; an empty name anywhere (a leading, doubled or
// trailing separator) makes the path unusable, except that one trailing separator is allowed.
std::optional<std::string> normalizedSubKey(LPCSTR subKey) {
    // A null subkey counts as empty and names the key itself. "A\B\" becomes "A\B", while "\A",
    // "A\\B" and a lone "\" give nothing.
    std::string path = subKey == nullptr ? std::string() : std::string(subKey);
    if (!path.empty() && path.front() == '\\')
        return std::nullopt;
    if (!path.empty() && path.back() == '\\')
        path.pop_back();
    // The second test catches two trailing separators: "A\\" has lost one above and still ends in
    // one.
    if (path.find("\\\\") != std::string::npos || (!path.empty() && path.back() == '\\'))
        return std::nullopt;
    return path;
}

// An empty side adds no separator: "" and "A" give "A", not "\A", which would match no stored
// path.
std::string joinedPath(const std::string& base, const std::string& sub) {
    if (base.empty())
        return sub;
    if (sub.empty())
        return base;
    return base + '\\' + sub;
}

// The root and path that `hKey` plus `subKey` name; fails for unknown handles and bad paths.
LONG resolveTarget(HKEY hKey, LPCSTR subKey, HKEY& root, std::string& path) {
    // Worked out first but judged later, so that a dead handle is reported as ERROR_INVALID_HANDLE
    // even when the path is bad too.
    std::optional<std::string> sub = normalizedSubKey(subKey);
    if (isRoot(hKey)) {
        root = hKey;
        if (!sub)
            return ERROR_BAD_PATHNAME;
        path = *sub;
        return ERROR_SUCCESS;
    }
    // The lookup compares addresses only; `hKey` is not followed until it is known to be live.
    if (hKey == nullptr || OpenKeys.find(hKey) == nullptr)
        return ERROR_INVALID_HANDLE;
    if (!sub)
        return ERROR_BAD_PATHNAME;
    root = hKey->Root;
    path = joinedPath(hKey->Path, *sub);
    return ERROR_SUCCESS;
}

LONG keyExists(sqlite3* db, const std::string& path, bool& exists) {
    int rc = SQLITE_OK;
    StatementPtr statement = prepare(db, "SELECT 1 FROM keys WHERE path = ?1", rc);
    if (rc == SQLITE_OK)
        rc = bindText(statement.get(), 1, path);
    if (rc != SQLITE_OK)
        return errorFromSqlite(rc, ERROR_CANTREAD);
    rc = sqlite3_step(statement.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        return errorFromSqlite(rc, ERROR_CANTREAD);
    // Written only when the query succeeded; on an error the caller's value stays as it was.
    exists = rc == SQLITE_ROW;
    return ERROR_SUCCESS;
}

// "A\B\C" gives "A", "A\B", "A\B\C", parents first and the path itself last. The root's empty path
// gives an empty list.
std::vector<std::string> pathAndAncestors(const std::string& path) {
    std::vector<std::string> paths;
    for (size_t at = path.find('\\'); at != std::string::npos; at = path.find('\\', at + 1))
        paths.push_back(path.substr(0, at));
    if (!path.empty())
        paths.push_back(path);
    return paths;
}

// Inserts the key and the keys above it; `created` tells whether the key itself was new.
LONG insertKeys(sqlite3* db, const std::string& path, bool& created) {
    int rc = SQLITE_OK;
    StatementPtr statement = prepare(db, "INSERT OR IGNORE INTO keys(path) VALUES(?1)", rc);
    if (rc != SQLITE_OK)
        return errorFromSqlite(rc, ERROR_CANTWRITE);
    created = false;
    for (const std::string& each : pathAndAncestors(path)) {
        // One prepared statement serves all the paths; it must be reset before new text can be
        // bound. On the first round the reset does nothing.
        sqlite3_reset(statement.get());
        rc = bindText(statement.get(), 1, each);
        if (rc == SQLITE_OK)
            rc = sqlite3_step(statement.get());
        if (rc != SQLITE_DONE)
            return errorFromSqlite(rc, ERROR_CANTWRITE);
        // OR IGNORE changes no row when the key is already there. The path itself comes last in
        // the list, so its result is the one that stays; for the root path the loop does not run
        // and `created` remains false.
        created = sqlite3_changes(db) > 0;
    }
    return ERROR_SUCCESS;
}

LONG openExisting(HKEY root, const std::string& path, REGSAM access, std::unique_ptr<HKEY__>& key) {
    DatabasePtr db;
    if (LONG error = openStore(root, false, wantsWriting(access), db); error != ERROR_SUCCESS)
        return error;
    Transaction transaction(db.get());
    // One read transaction, so that the check of the store and the lookup of the key see the same
    // state of the file.
    if (int rc = transaction.begin(false); rc != SQLITE_OK)
        return errorFromSqlite(rc, ERROR_CANTREAD);
    StoreState state = StoreState::Empty;
    if (LONG error = inspectStore(db.get(), state); error != ERROR_SUCCESS)
        return error;
    // An empty file has no tables to ask, so even the root key counts as not found.
    if (state == StoreState::Empty)
        return ERROR_FILE_NOT_FOUND;
    bool exists = false;
    if (LONG error = keyExists(db.get(), path, exists); error != ERROR_SUCCESS)
        return error;
    if (!exists)
        return ERROR_FILE_NOT_FOUND;
    // The connection moves into `key` while the transaction is still open. That works because
    // `key` belongs to the caller and outlives `transaction`, whose rollback still needs the
    // connection.
    key = std::make_unique<HKEY__>(HKEY__{root, path, access, std::move(db)});
    return ERROR_SUCCESS;
}

LONG createAndOpen(HKEY root, const std::string& path, REGSAM access, std::unique_ptr<HKEY__>& key,
                   bool& created) {
    DatabasePtr db;
    // Opened for writing whatever `access` says, as the key may have to be inserted.
    if (LONG error = openStore(root, true, true, db); error != ERROR_SUCCESS)
        return error;
    Transaction transaction(db.get());
    // The write lock comes before the inspection, so of two processes that find an empty file the
    // second waits and then sees the first one's schema.
    if (int rc = transaction.begin(true); rc != SQLITE_OK)
        return errorFromSqlite(rc, ERROR_CANTWRITE);
    StoreState state = StoreState::Empty;
    if (LONG error = inspectStore(db.get(), state); error != ERROR_SUCCESS)
        return error;
    // Reached when a file of no bytes was already there, since createStoreFile makes files with
    // the schema in them.
    if (state == StoreState::Empty) {
        if (int rc = execute(db.get(), kSchema); rc != SQLITE_OK)
            return errorFromSqlite(rc, ERROR_CANTWRITE);
    }
    if (LONG error = insertKeys(db.get(), path, created); error != ERROR_SUCCESS)
        return error;
    if (int rc = transaction.commit(); rc != SQLITE_OK)
        return errorFromSqlite(rc, ERROR_CANTWRITE);
    // Built after the commit, so that no handle exists for a key that was never stored.
    key = std::make_unique<HKEY__>(HKEY__{root, path, access, std::move(db)});
    return ERROR_SUCCESS;
}

// Runs `operation` on an open key; a root handle is opened for the length of the call.
template <typename Operation> LONG withKey(HKEY hKey, REGSAM access, Operation&& operation) {
    // The connection opened for a root closes again on return. Nothing is created on this path:
    // with no store file the call gives ERROR_FILE_NOT_FOUND, also when it wanted to write.
    if (isRoot(hKey)) {
        std::unique_ptr<HKEY__> key;
        if (LONG error = openExisting(hKey, std::string(), access, key); error != ERROR_SUCCESS)
            return error;
        return operation(*key);
    }
    if (hKey == nullptr || OpenKeys.find(hKey) == nullptr)
        return ERROR_INVALID_HANDLE;
    return operation(*hKey);
}

// Runs `change` in one write transaction on the key's store, committed when it succeeds.
template <typename Change> LONG changeStore(HKEY__& key, Change&& change) {
    // Deleting and renaming pass through here as well, so they too need KEY_SET_VALUE, whichever
    // other rights the key has.
    if ((key.Access & KEY_SET_VALUE) == 0)
        return ERROR_ACCESS_DENIED;
    sqlite3* db = key.Db.get();
    // Set anew for each operation, because the connection may be older than the current timeout or
    // the thread's wait limit.
    sqlite3_busy_timeout(db, busyTimeoutNow());
    Transaction transaction(db);
    if (int rc = transaction.begin(true); rc != SQLITE_OK)
        return errorFromSqlite(rc, ERROR_CANTWRITE);
    // Returning early undoes whatever `change` had done so far, through the transaction's
    // destructor.
    if (LONG error = change(db); error != ERROR_SUCCESS)
        return error;
    if (int rc = transaction.commit(); rc != SQLITE_OK)
        return errorFromSqlite(rc, ERROR_CANTWRITE);
    return ERROR_SUCCESS;
}

// Runs `read` in one read transaction on the key's store, when the key was opened with `right`.
template <typename Read> LONG readStore(HKEY__& key, REGSAM right, Read&& read) {
    if ((key.Access & right) == 0)
        return ERROR_ACCESS_DENIED;
    sqlite3* db = key.Db.get();
    sqlite3_busy_timeout(db, busyTimeoutNow());
    Transaction transaction(db);
    // `read` may run several statements, and inside the transaction they all see one state of the
    // store.
    if (int rc = transaction.begin(false); rc != SQLITE_OK)
        return errorFromSqlite(rc, ERROR_CANTREAD);
    return read(db);
}

// With `data` null this only reports the type and size. The type is set before the size is judged,
// so a caller whose buffer is too small still gets it.
LONG readValue(sqlite3* db, const std::string& path, const std::string& name, LPDWORD type, LPBYTE data,
               LPDWORD size) {
    int rc = SQLITE_OK;
    StatementPtr statement = prepare(db, "SELECT type, data FROM vals WHERE key = ?1 AND name = ?2", rc);
    if (rc == SQLITE_OK)
        rc = bindText(statement.get(), 1, path);
    if (rc == SQLITE_OK)
        rc = bindText(statement.get(), 2, name);
    if (rc == SQLITE_OK)
        rc = sqlite3_step(statement.get());
    if (rc == SQLITE_DONE)
        return ERROR_FILE_NOT_FOUND;
    if (rc != SQLITE_ROW)
        return errorFromSqlite(rc, ERROR_CANTREAD);

    const auto storedType = static_cast<DWORD>(sqlite3_column_int64(statement.get(), 0));
    // Points into memory of the statement, so the bytes are copied out before the statement goes.
    const void* stored = sqlite3_column_blob(statement.get(), 1);
    const auto storedSize = static_cast<DWORD>(sqlite3_column_bytes(statement.get(), 1));
    if (type != nullptr)
        *type = storedType;
    if (size == nullptr)
        return ERROR_SUCCESS;
    // Nothing is copied in part: 12 stored bytes and a buffer of 8 give a size of 12 and
    // ERROR_MORE_DATA, and the caller can try again with 12.
    if (data != nullptr && *size < storedSize) {
        *size = storedSize;
        return ERROR_MORE_DATA;
    }
    // SQLite returns a null pointer for an empty blob, which must not reach memcpy.
    if (data != nullptr && storedSize > 0)
        std::memcpy(data, stored, storedSize);
    *size = storedSize;
    return ERROR_SUCCESS;
}

LONG writeValue(sqlite3* db, const std::string& path, const std::string& name, DWORD type, const BYTE* data,
                DWORD size) {
    int rc = SQLITE_OK;
    // An existing value gets its new type and data in one statement. Its name is not among the
    // updated columns, so it keeps the spelling it was first stored with.
    StatementPtr statement =
        prepare(db,
                "INSERT INTO vals(key, name, type, data) VALUES(?1, ?2, ?3, ?4)"
                " ON CONFLICT(key, name) DO UPDATE SET type = excluded.type, data = excluded.data",
                rc);
    if (rc == SQLITE_OK)
        rc = bindText(statement.get(), 1, path);
    if (rc == SQLITE_OK)
        rc = bindText(statement.get(), 2, name);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_int64(statement.get(), 3, type);
    if (rc == SQLITE_OK) {
        // A null pointer would bind NULL; an empty value is an empty blob.
        rc = size == 0 ? sqlite3_bind_zeroblob(statement.get(), 4, 0)
                       : sqlite3_bind_blob64(statement.get(), 4, data, size, SQLITE_TRANSIENT);
    }
    if (rc == SQLITE_OK)
        rc = sqlite3_step(statement.get());
    return rc == SQLITE_DONE ? ERROR_SUCCESS : errorFromSqlite(rc, ERROR_CANTWRITE);
}

LONG queryValue(HKEY__& key, const std::string& name, LPDWORD type, LPBYTE data, LPDWORD size) {
    return readStore(key, KEY_QUERY_VALUE,
                     [&](sqlite3* db) { return readValue(db, key.Path, name, type, data, size); });
}

LONG setValue(HKEY__& key, const std::string& name, DWORD type, const BYTE* data, DWORD size) {
    return changeStore(key, [&](sqlite3* db) { return writeValue(db, key.Path, name, type, data, size); });
}

// Runs one statement with its text parameters to the end.
int runWithTexts(sqlite3* db, const char* sql, std::initializer_list<std::string_view> texts) {
    // The texts become ?1, ?2 and so on in the order given. After the first error the rest are
    // skipped and that error is returned.
    int rc = SQLITE_OK;
    StatementPtr statement = prepare(db, sql, rc);
    int index = 1;
    for (const std::string_view text : texts)
        if (rc == SQLITE_OK)
            rc = bindText(statement.get(), index++, text);
    if (rc == SQLITE_OK)
        rc = sqlite3_step(statement.get());
    // A statement that yields a row counts as done, which leaves callers a single success value.
    return rc == SQLITE_ROW ? SQLITE_DONE : rc;
}

// The character after the prefix decides: below "A\B" lies "a\b\C", but not "A\BC". For the empty
// root path every key qualifies.
bool isAtOrBelow(std::string_view candidate, std::string_view path) {
    if (path.empty())
        return true;
    return equalsIgnoreCase(candidate, path) ||
           (startsWithIgnoreCase(candidate, path) && candidate.size() > path.size() &&
            candidate[path.size()] == '\\');
}

// Every key at `path` or below it, in the order of the names.
LONG keysAtOrBelow(sqlite3* db, const std::string& path, std::vector<std::string>& found) {
    // Reads all keys and picks them here. A LIKE pattern would take "_" or "%" in a key name as a
    // wildcard.
    int rc = SQLITE_OK;
    StatementPtr statement = prepare(db, "SELECT path FROM keys ORDER BY path", rc);
    if (rc != SQLITE_OK)
        return errorFromSqlite(rc, ERROR_CANTREAD);
    found.clear();
    while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
        std::string candidate(text == nullptr ? "" : text,
                              static_cast<size_t>(sqlite3_column_bytes(statement.get(), 0)));
        if (isAtOrBelow(candidate, path))
            found.push_back(std::move(candidate));
    }
    // Any other end means the list is incomplete, so it is reported as an error and not as a short
    // result.
    return rc == SQLITE_DONE ? ERROR_SUCCESS : errorFromSqlite(rc, ERROR_CANTREAD);
}

LONG enumerateKey(HKEY__& key, DWORD index, std::string& name) {
    return readStore(key, KEY_ENUMERATE_SUB_KEYS, [&](sqlite3* db) {
        std::vector<std::string> below;
        if (LONG error = keysAtOrBelow(db, key.Path, below); error != ERROR_SUCCESS)
            return error;
        // Where the child's name starts: for "A\B" that is 4, so "A\B\C" yields "C" and "A\B\C\D"
        // is passed over for its further separator. For the root it is 0, and the root's own empty
        // path drops out by its length.
        const size_t skip = key.Path.empty() ? 0 : key.Path.size() + 1;
        DWORD seen = 0;
        for (const std::string& path : below) {
            if (path.size() <= skip || path.find('\\', skip) != std::string::npos)
                continue; // the key itself, or one further down
            // Each call counts from the start again, so an index refers to the store as it is now;
            // deleting a key between calls shifts those after it.
            if (seen++ == index) {
                name = path.substr(skip);
                return ERROR_SUCCESS;
            }
        }
        return ERROR_NO_MORE_ITEMS;
    });
}

LONG deleteTree(sqlite3* db, const std::string& path, bool keepTop) {
    bool exists = false;
    if (LONG error = keyExists(db, path, exists); error != ERROR_SUCCESS || !exists)
        return exists ? error : ERROR_FILE_NOT_FOUND;
    // The paths are gathered before anything is deleted, so that no SELECT is still walking the
    // table while its rows go.
    std::vector<std::string> doomed;
    if (LONG error = keysAtOrBelow(db, path, doomed); error != ERROR_SUCCESS)
        return error;
    for (const std::string& each : doomed) {
        // The values of the top key go even when the key itself is kept.
        int rc = runWithTexts(db, "DELETE FROM vals WHERE key = ?1", {each});
        // The root key '' always stays, as does the top when only its content goes.
        if (rc == SQLITE_DONE && !each.empty() && !(keepTop && equalsIgnoreCase(each, path)))
            rc = runWithTexts(db, "DELETE FROM keys WHERE path = ?1", {each});
        if (rc != SQLITE_DONE)
            return errorFromSqlite(rc, ERROR_CANTWRITE);
    }
    return ERROR_SUCCESS;
}

LONG renameTree(sqlite3* db, const std::string& from, const std::string& to) {
    bool exists = false;
    if (LONG error = keyExists(db, from, exists); error != ERROR_SUCCESS || !exists)
        return exists ? error : ERROR_FILE_NOT_FOUND;
    if (LONG error = keyExists(db, to, exists); error != ERROR_SUCCESS)
        return error;
    // A change of letter case alone, "abc" to "ABC", finds the key itself under the new name and
    // must not count as a clash.
    if (exists && !equalsIgnoreCase(from, to))
        return ERROR_ALREADY_EXISTS;
    std::vector<std::string> moving;
    if (LONG error = keysAtOrBelow(db, from, moving); error != ERROR_SUCCESS)
        return error;
    for (const std::string& each : moving) {
        // Swaps the front and keeps the tail: with `from` "A\B" and `to` "A\X", "A\B\C" becomes
        // "A\X\C". Cutting by length works because the matched front may differ from `from` in
        // case but not in size.
        const std::string renamed = to + each.substr(from.size());
        // Values carry the path of their key as text, so both tables have to change together;
        // changeStore's transaction sees to that.
        int rc = runWithTexts(db, "UPDATE keys SET path = ?2 WHERE path = ?1", {each, renamed});
        if (rc == SQLITE_DONE)
            rc = runWithTexts(db, "UPDATE vals SET key = ?2 WHERE key = ?1", {each, renamed});
        if (rc != SQLITE_DONE)
            return errorFromSqlite(rc, ERROR_CANTWRITE);
    }
    return ERROR_SUCCESS;
}

// One name of a key: not empty, no separator.
bool isSingleName(LPCSTR name) {
    return name != nullptr && name[0] != '\0' && std::strchr(name, '\\') == nullptr;
}

} // namespace

LONG RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD /*ulOptions*/, REGSAM samDesired, PHKEY phkResult) {
    // Past this test the result is cleared first, so a call that fails later leaves a null handle.
    if (phkResult == nullptr)
        return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    HKEY root = nullptr;
    std::string path;
    if (LONG error = resolveTarget(hKey, lpSubKey, root, path); error != ERROR_SUCCESS)
        return error;
    std::unique_ptr<HKEY__> key;
    if (LONG error = openExisting(root, path, samDesired, key); error != ERROR_SUCCESS)
        return error;
    *phkResult = OpenKeys.add(std::move(key));
    return ERROR_SUCCESS;
}

LONG RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD /*Reserved*/, LPSTR /*lpClass*/, DWORD dwOptions,
                     REGSAM samDesired, LPSECURITY_ATTRIBUTES /*lpSecurityAttributes*/, PHKEY phkResult,
                     LPDWORD lpdwDisposition) {
    // Unlike RegOpenKeyExA this refuses a null subkey; an empty one is accepted and names the key
    // behind `hKey`.
    if (phkResult == nullptr || lpSubKey == nullptr)
        return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    // Volatile keys and the other special options have no meaning for a file store.
    if (dwOptions != REG_OPTION_NON_VOLATILE)
        return ERROR_NOT_SUPPORTED;
    HKEY root = nullptr;
    std::string path;
    if (LONG error = resolveTarget(hKey, lpSubKey, root, path); error != ERROR_SUCCESS)
        return error;
    std::unique_ptr<HKEY__> key;
    bool created = false;
    // Missing keys on the way down are made too, but the disposition speaks only of the last one.
    if (LONG error = createAndOpen(root, path, samDesired, key, created); error != ERROR_SUCCESS)
        return error;
    if (lpdwDisposition != nullptr)
        *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *phkResult = OpenKeys.add(std::move(key));
    return ERROR_SUCCESS;
}

// The platform API's signature, reserved parameter and all.
LONG RegQueryValueExA(HKEY hKey, LPCSTR lpValueName,
                      LPDWORD lpReserved, // NOLINT(readability-non-const-parameter)
                      LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    // A buffer without a size pointer has no known length, so it is refused here.
    if (lpReserved != nullptr || (lpData != nullptr && lpcbData == nullptr))
        return ERROR_INVALID_PARAMETER;
    // A null name and an empty one mean the same value, stored under ''.
    const std::string name = lpValueName == nullptr ? std::string() : std::string(lpValueName);
    return withKey(hKey, KEY_QUERY_VALUE,
                   [&](HKEY__& key) { return queryValue(key, name, lpType, lpData, lpcbData); });
}

LONG RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD /*Reserved*/, DWORD dwType, const BYTE* lpData,
                    DWORD cbData) {
    // A null pointer is fine for an empty value only.
    if (lpData == nullptr && cbData > 0)
        return ERROR_NOACCESS;
    const std::string name = lpValueName == nullptr ? std::string() : std::string(lpValueName);
    return withKey(hKey, KEY_SET_VALUE,
                   [&](HKEY__& key) { return setValue(key, name, dwType, lpData, cbData); });
}

// The platform API's signature: the class and time are never filled in here.
LONG RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName,
                   LPDWORD lpReserved, // NOLINT(readability-non-const-parameter)
                   LPSTR lpClass,      // NOLINT(readability-non-const-parameter)
                   LPDWORD lpcchClass, // NOLINT(readability-non-const-parameter)
                   LPVOID lpftLastWriteTime) {
    if (lpName == nullptr || lpcchName == nullptr || lpReserved != nullptr || lpClass != nullptr ||
        lpcchClass != nullptr || lpftLastWriteTime != nullptr)
        return ERROR_INVALID_PARAMETER;
    std::string name;
    if (LONG error = withKey(hKey, KEY_ENUMERATE_SUB_KEYS,
                             [&](HKEY__& key) { return enumerateKey(key, dwIndex, name); });
        error != ERROR_SUCCESS)
        return error;
    // The buffer needs room for the terminator, but the count reported leaves it out. "Proxy" fits
    // into 6 characters and reports 5; with room for 5 it gives ERROR_MORE_DATA, also with 5, so
    // the next try needs one more than the count.
    if (name.size() + 1 > *lpcchName) {
        *lpcchName = static_cast<DWORD>(name.size());
        return ERROR_MORE_DATA;
    }
    std::memcpy(lpName, name.c_str(), name.size() + 1);
    *lpcchName = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

LONG RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey) {
    // Without a subkey the content of the key goes and the key itself stays, so the handle can
    // still be used.
    const bool keepTop = lpSubKey == nullptr || lpSubKey[0] == '\0';
    // The access given here matters only for a root handle, which is opened with it; a key already
    // open is judged by its own rights in changeStore.
    return withKey(hKey, KEY_ALL_ACCESS, [&](HKEY__& key) {
        std::optional<std::string> sub = normalizedSubKey(lpSubKey);
        if (!sub)
            return ERROR_BAD_PATHNAME;
        const std::string path = joinedPath(key.Path, *sub);
        return changeStore(key, [&](sqlite3* db) { return deleteTree(db, path, keepTop); });
    });
}

LONG RegRenameKey(HKEY hKey, LPCSTR lpSubKeyName, LPCSTR lpNewKeyName) {
    if (!isSingleName(lpNewKeyName))
        return ERROR_BAD_PATHNAME;
    return withKey(hKey, KEY_ALL_ACCESS, [&](HKEY__& key) {
        std::optional<std::string> sub = normalizedSubKey(lpSubKeyName);
        // The key to rename has to be named below the handle; a handle cannot rename its own key,
        // and the root has no name to change.
        if (!sub || sub->empty())
            return ERROR_BAD_PATHNAME;
        const std::string from = joinedPath(key.Path, *sub);
        // Only the last name is replaced: "A\B" renamed to "X" keeps "A\" and gives "A\X", while a
        // top-level "A" becomes just "X".
        const size_t parentEnd = from.rfind('\\');
        const std::string to =
            parentEnd == std::string::npos ? lpNewKeyName : from.substr(0, parentEnd + 1) + lpNewKeyName;
        return changeStore(key, [&](sqlite3* db) { return renameTree(db, from, to); });
    });
}

LONG RegCloseKey(HKEY hKey) {
    // The root handles were never opened, so closing one succeeds and does nothing.
    if (isRoot(hKey))
        return ERROR_SUCCESS;
    // Taking the key out of the set is what makes a second close fail instead of freeing it twice.
    // The connection closes when `key` goes out of scope.
    std::unique_ptr<HKEY__> key = OpenKeys.remove(hKey);
    return key ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

std::filesystem::path registryStorePath(HKEY root) {
    // Only names the place; the file need not exist. Empty when the root has no location.
    std::optional<StoreLocation> location = storeLocation(root);
    return location ? location->file() : std::filesystem::path();
}

namespace {

// ERROR_BADDB when the store is there but damaged or not ours; ERROR_SUCCESS when it reads whole.
LONG storeHealth(HKEY root) {
    DatabasePtr db;
    if (LONG error = openStore(root, false, false, db); error != ERROR_SUCCESS)
        return error;
    Transaction transaction(db.get());
    if (int rc = transaction.begin(false); rc != SQLITE_OK)
        return errorFromSqlite(rc, ERROR_CANTREAD);
    StoreState state = StoreState::Empty;
    // An empty file counts as healthy, because createAndOpen can still fill it.
    if (LONG error = inspectStore(db.get(), state); error != ERROR_SUCCESS || state == StoreState::Empty)
        return error;
    int rc = SQLITE_OK;
    // The argument 1 stops the check at the first problem. A sound database answers with the
    // single row "ok".
    StatementPtr check = prepare(db.get(), "PRAGMA quick_check(1)", rc);
    if (rc == SQLITE_OK)
        rc = sqlite3_step(check.get());
    // Damage can also show as a failing step; SQLITE_CORRUPT then becomes ERROR_BADDB, whereas a
    // lock keeps its own code and so does not condemn the store.
    if (rc != SQLITE_ROW)
        return errorFromSqlite(rc, ERROR_CANTREAD);
    const auto* verdict = reinterpret_cast<const char*>(sqlite3_column_text(check.get(), 0));
    return verdict != nullptr && std::string_view(verdict) == "ok" ? ERROR_SUCCESS : ERROR_BADDB;
}

// Local time in a form fit for file names, such as "20261216-125849".
std::string timeStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    localtime_r(&now, &parts);
    std::array<char, 32> text{};
    const size_t length = std::strftime(text.data(), text.size(), "%Y%m%d-%H%M%S", &parts);
    return {text.data(), length};
}

// Gives `from` the first free name of `base`, `base`-2, ...; never replaces a file.
int moveToFreeName(const std::filesystem::path& from, const std::string& base,
                   std::filesystem::path& movedTo) {
    // Tries `base`, then `base`-2 up to `base`-99. `movedTo` holds the last name tried even on
    // failure, so the caller clears it.
    for (int number = 1; number < 100; ++number) {
        movedTo = number == 1 ? base : base + "-" + std::to_string(number);
        // rename would overwrite a file of that name without a word; link fails with EEXIST
        // instead, and the old name is dropped only once the new one stands.
        if (link(from.c_str(), movedTo.c_str()) == 0)
            return unlink(from.c_str()) == 0 ? 0 : errno;
        if (errno != EEXIST)
            return errno;
    }
    return EEXIST;
}

} // namespace

LONG registrySetAsideDamagedStore(HKEY root, std::filesystem::path& keptAs) {
    // Success with an empty `keptAs` means that nothing had to be moved.
    keptAs.clear();
    std::optional<StoreLocation> location = storeLocation(root);
    if (!location)
        return ERROR_CANTOPEN;
    // Only a store known to be damaged moves; one that is locked or out of reach stays put.
    if (storeHealth(root) != ERROR_BADDB)
        return ERROR_SUCCESS;
    const std::filesystem::path file = location->file();
    if (int error = moveToFreeName(file, file.string() + ".damaged-" + timeStamp(), keptAs); error != 0) {
        keptAs.clear();
        return errorFromErrno(error);
    }
    // A journal left beside it belongs to the damaged file, never to the store made next.
    const std::filesystem::path journal = file.string() + "-journal";
    // SQLite finds a journal by the database's name plus "-journal", so moving it under the
    // matching new name keeps the pair together. If this fails, `keptAs` stays set, as the store
    // itself has already moved.
    if (access(journal.c_str(), F_OK) == 0 &&
        rename(journal.c_str(), (keptAs.string() + "-journal").c_str()) != 0)
        return errorFromErrno(errno);
    return ERROR_SUCCESS;
}

void registrySetBusyTimeout(std::chrono::milliseconds timeout) {
    // Connections already open pick this up at their next operation, when the timeout is worked
    // out again.
    BusyTimeoutMs.store(static_cast<int>(timeout.count()));
}

// A nested limit can only shorten the wait: with 500 ms left outside, an inner limit of 2000 ms
// still ends after 500.
RegistryWaitLimit::RegistryWaitLimit(std::chrono::milliseconds total) : Previous(WaitDeadline) {
    const auto deadline = std::chrono::steady_clock::now() + total;
    WaitDeadline = Previous ? std::min(*Previous, deadline) : deadline;
}

RegistryWaitLimit::~RegistryWaitLimit() {
    // Puts back the limit that held before. As the deadline belongs to the thread, limits must end
    // on the thread that made them, the innermost first.
    WaitDeadline = Previous;
}
