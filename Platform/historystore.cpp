#include "Platform/historystore.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <tuple>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include "Platform/ownedptr.h"
#include "Platform/uniquefd.h"
#include "Platform/userdirs.h"

namespace {

using StatementPtr = OwnedPtr<sqlite3_stmt, sqlite3_finalize>;

// Marks a file as a history of ours.
constexpr int kApplicationId = 0x5A584853;
constexpr int kSchemaVersion = 1;

// Writers take turns (the window and command-line runs); a held history gives up after this
// wait. The window writes an entry once its exchange is shown, the command line after timing it.
constexpr int kBusyTimeoutMs = 3000;

// Incremental vacuum must be chosen before the first table exists; WAL lets the window read
// while a command-line run writes.
constexpr const char* kSchema =
    "PRAGMA auto_vacuum = INCREMENTAL;"
    "PRAGMA journal_mode = WAL;"
    "BEGIN IMMEDIATE;"
    "CREATE TABLE IF NOT EXISTS entries("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " started_utc TEXT NOT NULL, started_local TEXT NOT NULL,"
    " action TEXT NOT NULL, method TEXT NOT NULL, url TEXT NOT NULL,"
    " status INTEGER NOT NULL, reason TEXT NOT NULL,"
    " error_code INTEGER NOT NULL, error_text TEXT NOT NULL,"
    " first_byte_ms INTEGER NOT NULL, total_ms INTEGER NOT NULL,"
    " request_bytes INTEGER NOT NULL, response_bytes INTEGER NOT NULL,"
    " outcome TEXT NOT NULL, message_id TEXT NOT NULL, session_id TEXT NOT NULL,"
    " note TEXT NOT NULL, stored_bytes INTEGER NOT NULL,"
    " extra_headers BLOB NOT NULL, request_headers BLOB NOT NULL, request_body BLOB NOT NULL,"
    " response_headers BLOB NOT NULL, response_body BLOB NOT NULL,"
    " accepted_public_key TEXT NOT NULL DEFAULT '',"
    " suite TEXT NOT NULL DEFAULT '', suite_row TEXT NOT NULL DEFAULT '', suite_step TEXT NOT NULL DEFAULT "
    "'');"
    "CREATE INDEX IF NOT EXISTS entries_size ON entries(stored_bytes);"
    "CREATE VIRTUAL TABLE IF NOT EXISTS entries_text USING fts5("
    " url, status, ids, bodies, tokenize = 'unicode61');"
    "CREATE TRIGGER IF NOT EXISTS entries_gone AFTER DELETE ON entries BEGIN"
    " DELETE FROM entries_text WHERE rowid = old.id; END;"
    "CREATE TABLE IF NOT EXISTS limits(name TEXT PRIMARY KEY, value INTEGER NOT NULL);"
    "PRAGMA application_id = 1515735123;"
    "PRAGMA user_version = 1;"
    "COMMIT;";
static_assert(kApplicationId == 1515735123);

// The index of kSchema: the words of the address, status, ids and bodies, case and accents not
// told apart. Files of the first builds index pieces of three characters instead ('trigram'), so
// a short word finds nothing and a word is found inside words; theirs is made again on opening.
// The schema's version stays: earlier builds write into either index.
constexpr const char* kRenewTextIndex =
    "DROP TABLE entries_text;"
    "CREATE VIRTUAL TABLE entries_text USING fts5(url, status, ids, bodies, tokenize = 'unicode61');";
constexpr const char* kHasPieceIndex =
    "SELECT count(*) FROM sqlite_schema WHERE name = 'entries_text' AND sql LIKE '%trigram%'";

// Columns added after the first files were written: such a file gets them when it is opened.
// The schema's version stays, so that earlier builds go on reading and writing the file (their
// entries take the defaults).
struct TAddedColumn {
    const char* name;
    const char* add;
};
constexpr TAddedColumn kAddedColumns[] = {
    {"accepted_public_key", "ALTER TABLE entries ADD COLUMN accepted_public_key TEXT NOT NULL DEFAULT ''"},
    {"suite", "ALTER TABLE entries ADD COLUMN suite TEXT NOT NULL DEFAULT ''"},
    {"suite_row", "ALTER TABLE entries ADD COLUMN suite_row TEXT NOT NULL DEFAULT ''"},
    {"suite_step", "ALTER TABLE entries ADD COLUMN suite_step TEXT NOT NULL DEFAULT ''"},
};

constexpr const char* kRowColumns = "id, started_utc, started_local, action, method, url, status, reason,"
                                    " total_ms, response_bytes, outcome, message_id, session_id";

[[noreturn]] void fail(sqlite3* db, const std::string& what) {
    throw EHistoryError(what + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

// One prepared statement: bind by position from 1, step, read columns from 0.
class TStatement final {
public:
    TStatement(sqlite3* db, std::string_view sql) : Db(db) {
        sqlite3_stmt* prepared = nullptr;
        if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &prepared, nullptr) != SQLITE_OK)
            fail(db, "Cannot read the history");
        Stmt.reset(prepared);
    }

    TStatement& bind(int at, int64_t value) {
        check(sqlite3_bind_int64(Stmt.get(), at, value));
        return *this;
    }
    TStatement& bind(int at, std::string_view text) {
        check(sqlite3_bind_text64(Stmt.get(), at, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8));
        return *this;
    }
    TStatement& bindBlob(int at, std::string_view bytes) {
        // A zero-length blob, not NULL, for an empty block.
        check(bytes.empty() ? sqlite3_bind_zeroblob(Stmt.get(), at, 0)
                            : sqlite3_bind_blob64(Stmt.get(), at, bytes.data(), bytes.size(), SQLITE_STATIC));
        return *this;
    }

    /// True while there is a row.
    bool step() {
        const int rc = sqlite3_step(Stmt.get());
        if (rc == SQLITE_ROW)
            return true;
        if (rc != SQLITE_DONE)
            fail(Db, "Cannot use the history");
        return false;
    }

    [[nodiscard]] int64_t integer(int column) const { return sqlite3_column_int64(Stmt.get(), column); }
    [[nodiscard]] std::string bytes(int column) const {
        const auto* data = static_cast<const char*>(sqlite3_column_blob(Stmt.get(), column));
        const int size = sqlite3_column_bytes(Stmt.get(), column);
        return data == nullptr ? std::string() : std::string(data, static_cast<size_t>(size));
    }

private:
    void check(int rc) const {
        if (rc != SQLITE_OK)
            fail(Db, "Cannot use the history");
    }

    sqlite3* Db;
    StatementPtr Stmt;
};

void execute(sqlite3* db, const char* sql, const std::string& what) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        fail(db, what);
}

// Undone on every path that does not commit.
class TTransaction final {
public:
    explicit TTransaction(sqlite3* db) : Db(db) {
        execute(db, "BEGIN IMMEDIATE", "Cannot write the history");
    }
    ~TTransaction() {
        if (Db != nullptr)
            sqlite3_exec(Db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    TTransaction(const TTransaction&) = delete;
    TTransaction& operator=(const TTransaction&) = delete;
    void commit() {
        execute(Db, "COMMIT", "Cannot write the history");
        Db = nullptr;
    }

private:
    sqlite3* Db;
};

// Closing any descriptor of a file drops every POSIX lock the process holds on it, those of
// SQLite's connections too: a connection of another process that closes then takes itself for
// the last one and removes the WAL and its index beneath ours, and the file is damaged. So the
// file is opened by hand (to check it and make it private) only while no connection of this
// process has it open; the claims count the connections of each file.
struct TFileKey {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator<(const TFileKey& other) const {
        return std::tie(device, inode) < std::tie(other.device, other.inode);
    }
};

struct TClaims {
    std::mutex mutex;
    std::map<TFileKey, int> connections;
};

TClaims& claims() {
    // Never destroyed: a store held by a static (zentrix-cli's writer) closes after the static
    // objects made later than it, this one among them, are gone.
    static TClaims& all = *new TClaims;
    return all;
}

TFileKey keyOf(const struct stat& info) {
    return {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

[[noreturn]] void failOpening(const std::filesystem::path& file, int error) {
    throw EHistoryError("Cannot open the history " + file.string() + ": " + std::strerror(error));
}

// A link's target, anything but a plain file and another user's file are not ours to change.
void refuseUnusable(const std::filesystem::path& file, const struct stat& info) {
    const char* why = nullptr;
    if (S_ISLNK(info.st_mode))
        why = " is a symbolic link";
    else if (!S_ISREG(info.st_mode))
        why = " is not a plain file";
    else if (info.st_uid != ::geteuid())
        why = " belongs to another user";
    if (why != nullptr)
        throw EHistoryError("The history " + file.string() + why + "; it is left as it is and not used");
}

// Only while no connection of this process holds the file: the descriptor is closed again.
void makeFoundFilePrivate(const std::filesystem::path& file) {
    const UniqueFd fd(::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0)
        failOpening(file, errno);
    refuseUnusable(file, info);
    if ((info.st_mode & 077) != 0 && ::fchmod(fd.get(), 0600) != 0)
        throw EHistoryError("The history " + file.string() +
                            " is open to others and cannot be made private: " + std::strerror(errno));
}

// A new file, private from the start (SQLite gives its journal files the same mode); none when
// another run made it first.
std::optional<TFileKey> createPrivateFile(const std::filesystem::path& file) {
    const UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno == EEXIST)
        return std::nullopt;
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0)
        failOpening(file, errno);
    return keyOf(info);
}

// The file checked and private, and which file it is. A file that `held` names is open in this
// process already: it was checked then, and is not opened by hand now.
TFileKey privateFile(const std::filesystem::path& file, const std::map<TFileKey, int>& held) {
    if (file.has_parent_path())
        if (const int error = makePrivateFolder(file.parent_path()); error != 0)
            throw EHistoryError("Cannot make the history's folder " + file.parent_path().string() +
                                " private: " + std::strerror(error));
    for (;;) {
        struct stat info {};
        if (::lstat(file.c_str(), &info) == 0) {
            refuseUnusable(file, info);
            const TFileKey key = keyOf(info);
            if (!held.contains(key))
                makeFoundFilePrivate(file);
            return key;
        }
        if (errno != ENOENT)
            failOpening(file, errno);
        if (const std::optional<TFileKey> made = createPrivateFile(file))
            return *made;
    }
}

/// The columns of kRowColumns, which a SELECT puts first, into a list row or a whole record.
template <class Entry> void readRowColumns(const TStatement& s, Entry& into) {
    into.id = s.integer(0);
    into.startedUtc = s.bytes(1);
    into.startedLocal = s.bytes(2);
    into.action = s.bytes(3);
    into.method = s.bytes(4);
    into.url = s.bytes(5);
    into.status = static_cast<int>(s.integer(6));
    into.reason = s.bytes(7);
    into.totalMs = s.integer(8);
    into.responseBytes = static_cast<uint64_t>(s.integer(9));
    into.outcome = s.bytes(10);
    into.messageId = s.bytes(11);
    into.sessionId = s.bytes(12);
}

THistoryRow rowOf(const TStatement& s) {
    THistoryRow row;
    readRowColumns(s, row);
    return row;
}

// The text a filter is matched against: at most SearchedBodyBytes of each body.
std::string searchedBodies(const THistoryRecord& record) {
    const auto head = [](const std::string& body) {
        return std::string_view(body).substr(0, THistoryStore::SearchedBodyBytes);
    };
    std::string text(head(record.requestBody));
    text += '\n';
    text += head(record.responseBody);
    return text;
}

std::string statusText(const THistoryRecord& record) {
    if (record.status == 0)
        return record.errorCode != 0 ? std::to_string(record.errorCode) + " " + record.errorText
                                     : std::string();
    return std::to_string(record.status) + " " + record.reason;
}

bool isWordByte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x80 || std::isalnum(byte) != 0;
}

// The entry's words for the filter: its address, status, ids and the searched part of its bodies.
void indexEntry(sqlite3* db, int64_t id, const THistoryRecord& r) {
    const std::string ids = r.messageId + " " + r.sessionId;
    const std::string bodies = searchedBodies(r);
    const std::string status = statusText(r);
    TStatement index(db, "INSERT INTO entries_text(rowid, url, status, ids, bodies) VALUES(?,?,?,?,?)");
    index.bind(1, id).bind(2, r.url).bind(3, status).bind(4, ids).bind(5, bodies);
    index.step();
}

// The words of a filter (of two characters or more) as a full-text query: each one the beginning
// of some word of an entry.
// Only letters and digits reach the query, so nothing typed is taken as query syntax.
std::string wordPrefixQuery(const std::string& filter) {
    std::string query;
    auto at = filter.begin();
    while ((at = std::find_if(at, filter.end(), isWordByte)) != filter.end()) {
        const auto end = std::find_if_not(at, filter.end(), isWordByte);
        // One letter begins too many words to be worth a lookup; the piece-of-text match remains.
        if (end - at < 2) {
            at = end;
            continue;
        }
        if (!query.empty())
            query += " AND ";
        query.append(1, '"').append(at, end).append("\"*");
        at = end;
    }
    return query;
}

// Freed pages go back to the file system once there are this many of them (8 MiB), not at every
// entry: moving pages costs more than the entry itself.
constexpr int64_t kVacuumPages = 2048;

} // namespace

void THistoryStore::TCloser::operator()(sqlite3* db) const {
    sqlite3_close_v2(db);
}

std::filesystem::path THistoryStore::defaultFile() {
    return userDataHome() / "Vantry" / "history.db";
}

THistoryStore::TFileClaim::TFileClaim(const std::filesystem::path& file) {
    TClaims& all = claims();
    const std::lock_guard lock(all.mutex);
    const TFileKey key = privateFile(file, all.connections);
    ++all.connections[key];
    Device = key.device;
    Inode = key.inode;
}

THistoryStore::TFileClaim::~TFileClaim() {
    TClaims& all = claims();
    const std::lock_guard lock(all.mutex);
    const auto found = all.connections.find({Device, Inode});
    if (found != all.connections.end() && --found->second == 0)
        all.connections.erase(found);
}

THistoryStore::THistoryStore(const std::filesystem::path& file) : File(file), Claim(file) {
    sqlite3* opened = nullptr;
    const int rc = sqlite3_open_v2(
        file.c_str(), &opened, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
    Db.reset(opened);
    if (rc != SQLITE_OK)
        fail(opened, "Cannot open the history " + file.string());
    sqlite3_busy_timeout(opened, kBusyTimeoutMs);
    // In WAL mode a commit is safe against a crash of the program without waiting for the disk.
    execute(opened, "PRAGMA synchronous = NORMAL", "Cannot open the history " + file.string());
    createSchema();
}

THistoryStore::~THistoryStore() = default;

namespace {

int64_t pragmaValue(sqlite3* db, const char* sql) {
    TStatement read(db, sql);
    read.step();
    return read.integer(0);
}

} // namespace

void THistoryStore::createSchema() {
    // Each reading ends before the schema is made: journal mode cannot change inside a read.
    const int64_t applicationId = pragmaValue(Db.get(), "PRAGMA application_id");
    const int64_t tables = pragmaValue(Db.get(), "SELECT count(*) FROM sqlite_schema");
    if (applicationId == kApplicationId) {
        if (pragmaValue(Db.get(), "PRAGMA user_version") > kSchemaVersion)
            throw EHistoryError("The history " + File.string() +
                                " was written by a newer version of this program");
        addMissingColumns();
        if (pragmaValue(Db.get(), kHasPieceIndex) != 0)
            renewTextIndex();
        return;
    }
    if (applicationId != 0 || tables != 0)
        throw EHistoryError("The file " + File.string() + " is not a history of this program");
    execute(Db.get(), kSchema, "Cannot create the history " + File.string());
}

bool THistoryStore::hasColumn(const char* name) {
    TStatement column(Db.get(), "SELECT count(*) FROM pragma_table_info('entries') WHERE name = ?");
    column.bind(1, std::string_view(name));
    column.step();
    return column.integer(0) != 0;
}

void THistoryStore::addMissingColumns() {
    if (std::all_of(std::begin(kAddedColumns), std::end(kAddedColumns),
                    [this](const TAddedColumn& column) { return hasColumn(column.name); }))
        return;
    // Another program may add them meanwhile: asked again once this one alone may write.
    TTransaction transaction(Db.get());
    for (const TAddedColumn& column : kAddedColumns)
        if (!hasColumn(column.name))
            execute(Db.get(), column.add, "Cannot bring the history " + File.string() + " up to date");
    transaction.commit();
}

// The index made again from the entries, which stay as they are.
void THistoryStore::renewTextIndex() {
    const std::string what = "Cannot renew the index of the history " + File.string();
    TTransaction transaction(Db.get());
    // Another run may have done it meanwhile.
    if (pragmaValue(Db.get(), kHasPieceIndex) == 0)
        return;
    execute(Db.get(), kRenewTextIndex, what);
    {
        TStatement each(Db.get(), "SELECT id, url, status, reason, error_code, error_text, message_id,"
                                  " session_id, substr(request_body, 1, ?1), substr(response_body, 1, ?1)"
                                  " FROM entries");
        each.bind(1, static_cast<int64_t>(SearchedBodyBytes));
        while (each.step()) {
            THistoryRecord r;
            r.url = each.bytes(1);
            r.status = static_cast<int>(each.integer(2));
            r.reason = each.bytes(3);
            r.errorCode = static_cast<int32_t>(each.integer(4));
            r.errorText = each.bytes(5);
            r.messageId = each.bytes(6);
            r.sessionId = each.bytes(7);
            r.requestBody = each.bytes(8);
            r.responseBody = each.bytes(9);
            indexEntry(Db.get(), each.integer(0), r);
        }
    }
    transaction.commit();
}

int64_t THistoryStore::add(const THistoryRecord& r) {
    TTransaction transaction(Db.get());
    TStatement insert(
        Db.get(), "INSERT INTO entries(started_utc, started_local, action, method, url, status, reason,"
                  " error_code, error_text, first_byte_ms, total_ms, request_bytes, response_bytes, outcome,"
                  " message_id, session_id, note, stored_bytes, extra_headers, request_headers, request_body,"
                  " response_headers, response_body, accepted_public_key, suite, suite_row, suite_step)"
                  " VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    const auto stored =
        static_cast<int64_t>(r.extraHeaders.size() + r.requestHeaders.size() + r.requestBody.size() +
                             r.responseHeaders.size() + r.responseBody.size() + r.url.size());
    insert.bind(1, r.startedUtc)
        .bind(2, r.startedLocal)
        .bind(3, r.action)
        .bind(4, r.method)
        .bind(5, r.url)
        .bind(6, int64_t{r.status})
        .bind(7, r.reason)
        .bind(8, int64_t{r.errorCode})
        .bind(9, r.errorText)
        .bind(10, r.firstByteMs)
        .bind(11, r.totalMs)
        .bind(12, static_cast<int64_t>(r.requestBytes))
        .bind(13, static_cast<int64_t>(r.responseBytes))
        .bind(14, r.outcome)
        .bind(15, r.messageId)
        .bind(16, r.sessionId)
        .bind(17, r.note)
        .bind(18, stored)
        .bindBlob(19, r.extraHeaders)
        .bindBlob(20, r.requestHeaders)
        .bindBlob(21, r.requestBody)
        .bindBlob(22, r.responseHeaders)
        .bindBlob(23, r.responseBody)
        .bind(24, r.acceptedPublicKey)
        .bind(25, r.suite)
        .bind(26, r.suiteRow)
        .bind(27, r.suiteStep);
    insert.step();
    const int64_t id = sqlite3_last_insert_rowid(Db.get());
    indexEntry(Db.get(), id, r);
    prune();
    transaction.commit();
    giveBackFreePages();
    return id;
}

void THistoryStore::giveBackFreePages() {
    if (pragmaValue(Db.get(), "PRAGMA freelist_count") >= kVacuumPages)
        sqlite3_exec(Db.get(), "PRAGMA incremental_vacuum", nullptr, nullptr, nullptr);
}

void THistoryStore::prune() {
    const THistoryLimits limit = limits();
    TStatement byCount(Db.get(), "DELETE FROM entries WHERE id IN"
                                 " (SELECT id FROM entries ORDER BY id DESC LIMIT -1 OFFSET ?)");
    byCount.bind(1, std::max<int64_t>(limit.maxEntries, 1));
    byCount.step();

    TStatement total(Db.get(), "SELECT coalesce(sum(stored_bytes), 0) FROM entries");
    total.step();
    int64_t excess = total.integer(0) - limit.maxBytes;
    if (excess <= 0)
        return;
    // The oldest entries that together free enough; the newest always stays.
    int64_t lastDropped = 0;
    {
        TStatement oldest(Db.get(), "SELECT id, stored_bytes FROM entries ORDER BY id");
        while (excess > 0 && oldest.step()) {
            lastDropped = oldest.integer(0);
            excess -= oldest.integer(1);
        }
    }
    TStatement drop(Db.get(), "DELETE FROM entries WHERE id <= ? AND id < (SELECT max(id) FROM entries)");
    drop.bind(1, lastDropped);
    drop.step();
}

std::vector<THistoryRow> THistoryStore::rows(const std::string& filter, int64_t limit) {
    std::string sql = std::string("SELECT ") + kRowColumns + " FROM entries";
    // Words are looked up in the full-text index (bodies included); the list's own short columns
    // are also searched for the filter as a piece of text, so part of an id or address is found.
    const std::string words = wordPrefixQuery(filter);
    if (!filter.empty())
        sql +=
            std::string(" WHERE ") +
            (words.empty() ? "" : "id IN (SELECT rowid FROM entries_text WHERE entries_text MATCH ?1) OR ") +
            "instr(lower(url || ' ' || status || ' ' || reason || ' ' || message_id || ' ' || session_id),"
            " lower(?2)) > 0";
    sql += " ORDER BY id DESC LIMIT ?3";
    TStatement select(Db.get(), sql);
    if (!words.empty())
        select.bind(1, words);
    if (!filter.empty())
        select.bind(2, filter);
    select.bind(3, limit);
    std::vector<THistoryRow> found;
    while (select.step())
        found.push_back(rowOf(select));
    return found;
}

std::optional<THistoryRecord> THistoryStore::record(int64_t id) {
    TStatement select(Db.get(), std::string("SELECT ") + kRowColumns +
                                    ", error_code, error_text, first_byte_ms, request_bytes, note,"
                                    " extra_headers, request_headers, request_body, response_headers,"
                                    " response_body, accepted_public_key, suite, suite_row, suite_step"
                                    " FROM entries WHERE id = ?");
    select.bind(1, id);
    if (!select.step())
        return std::nullopt;
    THistoryRecord r;
    readRowColumns(select, r);
    r.errorCode = static_cast<int32_t>(select.integer(13));
    r.errorText = select.bytes(14);
    r.firstByteMs = select.integer(15);
    r.requestBytes = static_cast<uint64_t>(select.integer(16));
    r.note = select.bytes(17);
    r.extraHeaders = select.bytes(18);
    r.requestHeaders = select.bytes(19);
    r.requestBody = select.bytes(20);
    r.responseHeaders = select.bytes(21);
    r.responseBody = select.bytes(22);
    r.acceptedPublicKey = select.bytes(23);
    r.suite = select.bytes(24);
    r.suiteRow = select.bytes(25);
    r.suiteStep = select.bytes(26);
    return r;
}

std::vector<THistoryRow> THistoryStore::suiteRows(const std::string& suite, int64_t limit) {
    TStatement select(Db.get(), std::string("SELECT ") + kRowColumns +
                                    ", suite, suite_row, suite_step FROM entries WHERE suite = ?1"
                                    " ORDER BY id DESC LIMIT ?2");
    select.bind(1, suite);
    select.bind(2, limit);
    std::vector<THistoryRow> found;
    while (select.step()) {
        THistoryRow row = rowOf(select);
        row.suite = select.bytes(13);
        row.suiteRow = select.bytes(14);
        row.suiteStep = select.bytes(15);
        found.push_back(std::move(row));
    }
    return found;
}

bool THistoryStore::remove(int64_t id) {
    TStatement drop(Db.get(), "DELETE FROM entries WHERE id = ?");
    drop.bind(1, id);
    drop.step();
    return sqlite3_changes(Db.get()) > 0;
}

THistoryLimits THistoryStore::limits() {
    THistoryLimits limits;
    TStatement select(Db.get(), "SELECT name, value FROM limits");
    while (select.step()) {
        const std::string name = select.bytes(0);
        if (name == "entries")
            limits.maxEntries = select.integer(1);
        else if (name == "bytes")
            limits.maxBytes = select.integer(1);
    }
    return limits;
}

void THistoryStore::setLimits(const THistoryLimits& limits) {
    TTransaction transaction(Db.get());
    TStatement set(Db.get(), "INSERT OR REPLACE INTO limits(name, value) VALUES('entries', ?), ('bytes', ?)");
    set.bind(1, std::max<int64_t>(limits.maxEntries, 1)).bind(2, std::max<int64_t>(limits.maxBytes, 0));
    set.step();
    prune();
    transaction.commit();
    giveBackFreePages();
}
