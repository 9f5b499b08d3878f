/*
 * Exercises the registry calls against SQLite-backed stores placed under a settings sandbox. Small
 * helpers wrap the ANSI calls with fixed arguments, and the tests compare return codes, types and
 * exact bytes, often writing through one handle and reading through another. User and machine
 * roots map to separate store files, so several tests look past the calls at file modes, raw bytes
 * or a second SQLite connection holding the lock. The later tests run code in child processes,
 * then cover enumerating, deleting and renaming keys.
 */
#include "Platform/registry.h"

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <sqlite3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "SettingsSandbox.h"

namespace {

// Closes a key when the test leaves the scope, whatever the assertions did.
class Key final {
public:
    Key() = default;
    // Two copies would close the same handle twice, and the second close returns
    // ERROR_INVALID_HANDLE.
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() {
        if (Handle != nullptr)
            (void)RegCloseKey(Handle);
    }
    // Meant for one successful open or create per object: a second success would overwrite the
    // first handle without closing it. Reuse after a failed call is fine, as the handle is still
    // null.
    HKEY* out() { return &Handle; }
    [[nodiscard]] HKEY get() const { return Handle; }

private:
    HKEY Handle = nullptr;
};

// Asks for full access, so tests that need a restricted handle call RegOpenKeyExA themselves. A
// null `disposition` means the caller does not care whether the key was new.
LONG createKey(HKEY root, const char* path, Key& key, DWORD* disposition = nullptr) {
    return RegCreateKeyExA(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                           key.out(), disposition);
}

// Passes exactly data.size() bytes and adds no terminator. A text that should be stored with one
// must carry it, as std::string("x", 2) does: 'x' and the null byte.
LONG setBytes(HKEY key, const char* name, DWORD type, const std::string& data) {
    return RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                          static_cast<DWORD>(data.size()));
}

// Reads a value the way callers do: type and size first, then the data.
LONG queryBytes(HKEY key, const char* name, DWORD& type, std::string& data) {
    // The first call has no buffer and only fills in type and size. If it fails, its code is
    // returned and `data` keeps what it held before.
    DWORD size = 0;
    if (LONG rc = RegQueryValueExA(key, name, nullptr, &type, nullptr, &size); rc != ERROR_SUCCESS)
        return rc;
    data.assign(size, '\0');
    return RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(data.data()), &size);
}

// GoogleTest constructs a new fixture for each test, so each one gets a Sandbox object of its own
// and none may rely on keys made by another.
class RegistryTest : public ::testing::Test {
protected:
    SettingsSandbox Sandbox;
};

TEST_F(RegistryTest, OpeningAMissingKeyFailsAndCreatesNothing) {
    Key key;
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Vantry", 0, KEY_ALL_ACCESS, key.out()),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(key.get(), nullptr);
    // A failed open must leave the disk alone too: not even the configuration folder may appear.
    EXPECT_FALSE(std::filesystem::exists(Sandbox.root() / "config"));

    // Creating another key brings the store into being, so the second open fails because the key
    // is missing, not because the file is. Both cases must give the same code.
    Key created;
    ASSERT_EQ(createKey(HKEY_CURRENT_USER, "Software\\Other", created), ERROR_SUCCESS);
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Vantry", 0, KEY_ALL_ACCESS, key.out()),
              ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, CreatingMakesEveryKeyOnThePathAndNamesIgnoreCase) {
    Key first;
    DWORD disposition = 0;
    // None of the three names exists yet, so one call has to make Software, Vantry and
    // MarendoTester.
    ASSERT_EQ(createKey(HKEY_CURRENT_USER, "Software\\Vantry\\MarendoTester", first, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);

    // The same path in other letter case has to find the existing key. The disposition changes
    // from REG_CREATED_NEW_KEY to REG_OPENED_EXISTING_KEY, which shows that no second key was
    // made.
    Key again;
    ASSERT_EQ(createKey(HKEY_CURRENT_USER, "SOFTWARE\\vantry\\marendotester", again, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);

    // The intermediate keys can be opened by themselves, and a single separator at the end of a
    // path is accepted. Two at the end are refused, see PathsWithEmptyNamesAreRefused.
    for (const char* path : {"Software", "software\\VANTRY", "Software\\Vantry\\MarendoTester\\", ""}) {
        Key opened;
        EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, path, 0, KEY_ALL_ACCESS, opened.out()), ERROR_SUCCESS)
            << path;
    }

    // A path below an open key continues from it.
    Key parent;
    Key child;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software", 0, KEY_ALL_ACCESS, parent.out()), ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKeyExA(parent.get(), "Vantry\\MarendoTester", 0, KEY_ALL_ACCESS, child.out()),
              ERROR_SUCCESS);
    // Written through `child` as "v" and read through `again` as "V": both handles were opened by
    // different routes but must reach the same stored key, and value names ignore case as well.
    ASSERT_EQ(setBytes(child.get(), "v", REG_SZ, std::string("x", 2)), ERROR_SUCCESS);
    DWORD type = 0;
    std::string data;
    EXPECT_EQ(queryBytes(again.get(), "V", type, data), ERROR_SUCCESS);
    EXPECT_EQ(data, std::string("x", 2));
}

TEST_F(RegistryTest, StoresAreCreatedWithTheirModes) {
    Key user;
    Key machine;
    // Creating a key in each root makes both store files, which have to exist before their modes
    // can be read.
    ASSERT_EQ(createKey(HKEY_CURRENT_USER, "Software", user), ERROR_SUCCESS);
    ASSERT_EQ(createKey(HKEY_LOCAL_MACHINE, "Software", machine), ERROR_SUCCESS);
    EXPECT_EQ(registryStorePath(HKEY_CURRENT_USER), Sandbox.userStore());
    EXPECT_EQ(registryStorePath(HKEY_LOCAL_MACHINE), Sandbox.machineStore());
    // The user store and its folder are closed to everyone but the owner, while the machine store
    // can be read by all users and written only by its owner.
    EXPECT_EQ(fileMode(Sandbox.userStore()), 0600u);
    EXPECT_EQ(fileMode(Sandbox.userStore().parent_path()), 0700u);
    EXPECT_EQ(fileMode(Sandbox.machineStore()), 0644u);
    EXPECT_EQ(fileMode(Sandbox.machineStore().parent_path()), 0755u);
}

TEST_F(RegistryTest, MachineStoreDefaultsToTheSystemFolder) {
    ScopedEnv noOverride("ZENTRIX_MACHINE_CONFIG_DIR", "");
    EXPECT_EQ(registryStorePath(HKEY_LOCAL_MACHINE), std::filesystem::path("/etc/xdg/Vantry/registry.db"));
    // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory specification demands
    // absolute paths, and the path falls back to .config below HOME. Only paths are computed in
    // this test; no key is opened.
    ScopedEnv relative("XDG_CONFIG_HOME", "relative/config");
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(registryStorePath(HKEY_CURRENT_USER),
              std::filesystem::path("/home/someone/.config/Vantry/registry.db"));
}

struct TypedValue {
    const char* Label;
    DWORD Type;
    std::string Data;
};

TEST_F(RegistryTest, ValuesKeepTypeAndBytesAcrossHandles) {
    // The lengths are explicit because some of the data holds null bytes, where a plain literal
    // would be cut short. The first text is 32 bytes up to its last line break and has no
    // terminator, so a store that added one would fail the comparison; "default value" is 13
    // characters plus a terminator, 14 in all.
    const std::vector<TypedValue> values = {
        {"text", REG_SZ, std::string("Content-Type: text/xml\r\nX-A: 1\r\n", 32)},
        {"expandable", REG_EXPAND_SZ, std::string("%HOME%\\x", 9)},
        {"binary", REG_BINARY, std::string("\x00\xff\x01\x00zz", 6)},
        {"number", REG_DWORD, std::string("\x2a\x00\x00\x00", 4)},
        {"empty", REG_BINARY, std::string()},
        {"", REG_SZ, std::string("default value", 14)},
    };
    {
        // The inner scope closes the writing handle first, so the values below are read back
        // through a handle that took no part in writing them.
        Key key;
        ASSERT_EQ(createKey(HKEY_CURRENT_USER, "Software\\T", key), ERROR_SUCCESS);
        for (const auto& value : values)
            ASSERT_EQ(setBytes(key.get(), value.Label, value.Type, value.Data), ERROR_SUCCESS) << value.Label;
    }
    Key key;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\T", 0, KEY_READ, key.out()), ERROR_SUCCESS);
    for (const auto& value : values) {
        // REG_NONE is the type of none of the values, so a match below shows that the query really
        // set it.
        DWORD type = REG_NONE;
        std::string data;
        EXPECT_EQ(queryBytes(key.get(), value.Label, type, data), ERROR_SUCCESS) << value.Label;
        EXPECT_EQ(type, value.Type) << value.Label;
        EXPECT_EQ(data, value.Data) << value.Label;
    }
}

TEST_F(RegistryTest, WritingAgainReplacesTypeAndData) {
    Key key;
    ASSERT_EQ(createKey(HKEY_CURRENT_USER, "Software\\T", key), ERROR_SUCCESS);
    ASSERT_EQ(setBytes(key.get(), "ePartnerKey", REG_SZ, std::string("plain", 6)), ERROR_SUCCESS);
    // The name differs only in case, so this must overwrite the first value. Type and length both
    // change, from six bytes of text to two bytes of binary, and nothing of the longer old data
    // may remain.
    ASSERT_EQ(setBytes(key.get(), "EPARTNERKEY", REG_BINARY, "\x01\x02"), ERROR_SUCCESS);
    DWORD type = REG_NONE;
    std::string data;
    ASSERT_EQ(queryBytes(key.get(), "ePartnerKey", type, data), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(data, "\x01\x02");
}

TEST_F(RegistryTest, QueryReportsSizesAndMissingValues) {
    Key key;
    ASSERT_EQ(createKey(HKEY_CURRENT_USER, "Software\\T", key), ERROR_SUCCESS);
    ASSERT_EQ(setBytes(key.get(), "v", REG_SZ, std::string("abcdef", 7)), ERROR_SUCCESS);

    DWORD type = REG_NONE;
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExA(key.get(), "missing", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
    // Without a buffer the call succeeds and reports the stored size, 7: six letters and the
    // terminator.
    EXPECT_EQ(RegQueryValueExA(key.get(), "v", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, 7u);

    char small[3] = {'#', '#', '#'};
    // The size is both input and output: the room in the buffer going in, the size of the value
    // coming out. It has to be set again before each call with a buffer. Here 3 is less than 7, so
    // the call fails but still reports the 7 bytes needed.
    size = sizeof small;
    EXPECT_EQ(RegQueryValueExA(key.get(), "v", nullptr, nullptr, reinterpret_cast<LPBYTE>(small), &size),
              ERROR_MORE_DATA);
    EXPECT_EQ(size, 7u);

    char big[16] = {};
    // With room for 16 bytes the call succeeds and lowers the size to the 7 bytes written. The
    // terminator is among them, so the buffer can be compared as a C string.
    size = sizeof big;
    EXPECT_EQ(RegQueryValueExA(key.get(), "v", nullptr, nullptr, reinterpret_cast<LPBYTE>(big), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(size, 7u);
    EXPECT_STREQ(big, "abcdef");

    // A buffer without a size is refused, since the call could not know how much room it has.
    EXPECT_EQ(RegQueryValueExA(key.get(), "v", nullptr, nullptr, reinterpret_cast<LPBYTE>(big), nullptr),
              ERROR_INVALID_PARAMETER);
    // Null data together with a length of 4 must come back as an error code, not be read.
    EXPECT_EQ(RegSetValueExA(key.get(), "v", 0, REG_SZ, nullptr, 4), ERROR_NOACCESS);
}

TEST_F(RegistryTest, RootHandlesReadAndWriteTheRootKey) {
    Key made;
    ASSERT_EQ(createKey(HKEY_CURRENT_USER, "", made), ERROR_SUCCESS);
    // The predefined root serves directly as a key handle, without being opened. The value is then
    // read through `made`, an opened handle to the same root key.
    ASSERT_EQ(setBytes(HKEY_CURRENT_USER, "top", REG_SZ, std::string("t", 2)), ERROR_SUCCESS);
    DWORD type = REG_NONE;
    std::string data;
    EXPECT_EQ(queryBytes(made.get(), "top", type, data), ERROR_SUCCESS);
    EXPECT_EQ(data, std::string("t", 2));
    // Closing a predefined root reports success, unlike closing a handle that is unknown or
    // already closed.
    EXPECT_EQ(RegCloseKey(HKEY_CURRENT_USER), ERROR_SUCCESS);
}

TEST_F(RegistryTest, AccessIsCheckedPerHandle) {
    Key made;
    ASSERT_EQ(createKey(HKEY_CURRENT_USER, "Software\\T", made), ERROR_SUCCESS);
    ASSERT_EQ(setBytes(made.get(), "v", REG_SZ, std::string("old", 4)), ERROR_SUCCESS);

    Key reader;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\T", 0, KEY_READ, reader.out()), ERROR_SUCCESS);
    // Rights belong to the handle and not to the key: `made` could write this value a moment ago,
    // while a handle opened with KEY_READ may not.
    EXPECT_EQ(setBytes(reader.get(), "v", REG_SZ, std::string("new", 4)), ERROR_ACCESS_DENIED);

    Key writer;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\T", 0, KEY_SET_VALUE, writer.out()), ERROR_SUCCESS);
    DWORD type = REG_NONE;
    std::string data;
    // The right to set values does not include reading them. The refusal comes from the first call
    // in queryBytes, so `data` is still empty here.
    EXPECT_EQ(queryBytes(writer.get(), "v", type, data), ERROR_ACCESS_DENIED);
    EXPECT_EQ(queryBytes(reader.get(), "v", type, data), ERROR_SUCCESS);
    // Finding the old text shows that the refused write stored nothing.
    EXPECT_EQ(data, std::string("old", 4));
}

TEST_F(RegistryTest, UnknownAndClosedHandlesAreRefused) {
    Key made;
    ASSERT_EQ(createKey(HKEY_CURRENT_USER, "Software\\T", made), ERROR_SUCCESS);
    // A bare handle instead of a Key, because the test closes it by hand and goes on using the
    // stale value.
    HKEY handle = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\T", 0, KEY_ALL_ACCESS, &handle), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(handle), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(handle), ERROR_INVALID_HANDLE);
    DWORD size = 0;
    // A closed handle must be refused for reading and writing as well, not only for closing.
    EXPECT_EQ(RegQueryValueExA(handle, "v", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
    EXPECT_EQ(setBytes(handle, "v", REG_SZ, "x"), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(nullptr), ERROR_INVALID_HANDLE);
    Key none;
    EXPECT_EQ(RegOpenKeyExA(nullptr, "Software", 0, KEY_ALL_ACCESS, none.out()), ERROR_INVALID_HANDLE);
}

TEST_F(RegistryTest, PathsWithEmptyNamesAreRefused) {
    // Each path has an empty name between or before separators: a leading separator, a doubled one
    // in the middle, two at the end, and a separator alone.
    for (const char* path : {"\\Software", "Software\\\\T", "Software\\T\\\\", "\\"}) {
        Key key;
        EXPECT_EQ(createKey(HKEY_CURRENT_USER, path, key), ERROR_BAD_PATHNAME) << path;
        EXPECT_EQ(key.get(), nullptr);
    }
}

struct ForeignFile {
    const char* Label;
    std::string Bytes;
};

// Yields the bytes of a valid SQLite database that lacks only the registry's own tables, so it can
// be rejected by its schema but not by its format. The connection is closed before the file is
// read.
std::string sqliteFileWithOtherTables(const std::filesystem::path& scratch) {
    sqlite3* db = nullptr;
    sqlite3_open(scratch.c_str(), &db);
    sqlite3_exec(db, "CREATE TABLE notes(t TEXT); INSERT INTO notes VALUES('keep me');", nullptr, nullptr,
                 nullptr);
    sqlite3_close(db);
    return readFileBytes(scratch);
}

TEST_F(RegistryTest, AFileThatIsNotOurStoreIsNeverTouched) {
    // The signature is 15 characters plus a null byte, 16 in all, and 4080 bytes of filler bring
    // the file to 4096. It passes for SQLite by its first bytes only.
    std::string sqliteHeaderThenJunk = std::string("SQLite format 3", 16) + std::string(4080, '\x5a');
    std::string randomish(8192, '\0');
    // A formula instead of a random source gives the same bytes in every run; they begin 7, 138,
    // 18.
    for (size_t i = 0; i < randomish.size(); ++i)
        randomish[i] = static_cast<char>((i * 131 + 7) % 251);
    const std::vector<ForeignFile> files = {
        {"text", "this is not a database\n"},
        {"one byte", "x"},
        {"short text", "settings=1\n"},
        {"binary", randomish},
        {"sqlite header, junk pages", sqliteHeaderThenJunk},
        {"someone else's database", sqliteFileWithOtherTables(Sandbox.root() / "scratch.db")},
    };
    for (const auto& file : files) {
        SCOPED_TRACE(file.Label);
        // Each round overwrites the same store path, so the handles and errors of one case meet
        // only that case's file.
        writeFileBytes(Sandbox.userStore(), file.Bytes);
        Key opened;
        Key created;
        // For opening and setting, any failure will do; creating must name the cause with
        // ERROR_BADDB, since it is the call that would otherwise set up a store in the file.
        EXPECT_NE(RegOpenKeyExA(HKEY_CURRENT_USER, "", 0, KEY_ALL_ACCESS, opened.out()), ERROR_SUCCESS);
        EXPECT_EQ(createKey(HKEY_CURRENT_USER, "Software\\T", created), ERROR_BADDB);
        EXPECT_NE(setBytes(HKEY_CURRENT_USER, "v", REG_SZ, "x"), ERROR_SUCCESS);
        EXPECT_EQ(readFileBytes(Sandbox.userStore()), file.Bytes);
        // SQLite names its rollback journal by adding "-journal" to the database's file name. One
        // left here would show that a write had been started on the foreign file.
        EXPECT_FALSE(std::filesystem::exists(Sandbox.userStore().string() + "-journal"));
    }
}

TEST_F(RegistryTest, AnEmptyFileBecomesTheStore) {
    writeFileBytes(Sandbox.userStore(), "");
    Key key;
    // An empty file counts as a store without keys, so even the root is not found until a create
    // call sets it up.
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "", 0, KEY_ALL_ACCESS, key.out()), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(createKey(HKEY_CURRENT_USER, "Software\\T", key), ERROR_SUCCESS);
    EXPECT_EQ(setBytes(key.get(), "v", REG_SZ, "x"), ERROR_SUCCESS);
}

// Changes the registry's busy timeout for one scope. The destructor sets 10 seconds whatever was
// in force before, so an inner object would not give an outer one its timeout back.
class BusyTimeout final {
public:
    explicit BusyTimeout(std::chrono::milliseconds timeout) { registrySetBusyTimeout(timeout); }
    BusyTimeout(const BusyTimeout&) = delete;
    BusyTimeout& operator=(const BusyTimeout&) = delete;
    ~BusyTimeout() { registrySetBusyTimeout(std::chrono::seconds(10)); }
};

TEST_F(RegistryTest, AStoreLockedByAnotherCopyFailsToOpenAndIsKept) {
    // Each refused call below waits for the lock first, and 20 milliseconds keep that short.
    BusyTimeout shortWait(std::chrono::milliseconds(20));
    Key made;
    ASSERT_EQ(createKey(HKEY_CURRENT_USER, "Software\\T", made), ERROR_SUCCESS);
    ASSERT_EQ(setBytes(made.get(), "v", REG_SZ, std::string("kept", 5)), ERROR_SUCCESS);

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(Sandbox.userStore().c_str(), &other), SQLITE_OK);
    // A second connection plays the other copy of the program. Its exclusive transaction holds the
    // lock on the store until the COMMIT below.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    Key opened;
    Key created;
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\T", 0, KEY_ALL_ACCESS, opened.out()),
              ERROR_LOCK_VIOLATION);
    EXPECT_EQ(createKey(HKEY_CURRENT_USER, "Software\\T", created), ERROR_LOCK_VIOLATION);
    // `made` was opened before the lock was taken, so this covers a handle that is already in use,
    // besides the open and create above.
    EXPECT_EQ(setBytes(made.get(), "v", REG_SZ, std::string("lost", 5)), ERROR_LOCK_VIOLATION);
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(other);

    DWORD type = REG_NONE;
    std::string data;
    // Read only after the lock is released. The old text proves that the refused write was dropped
    // and not kept for later.
    ASSERT_EQ(queryBytes(made.get(), "v", type, data), ERROR_SUCCESS);
    EXPECT_EQ(data, std::string("kept", 5));
}

// The busy timeout is far longer than the test may run: a read that waits for it instead of for
// the wait limit never returns, and the test fails by its timeout.
TEST_F(RegistryTest, AKeyHeldOpenWaitsOnlyAsLongAsTheNearestWaitLimit) {
    // Nothing holds the lock yet, so the create and set below do not have to wait despite the
    // hour.
    BusyTimeout endless(std::chrono::hours(1));
    Key held;
    ASSERT_EQ(createKey(HKEY_CURRENT_USER, "Software\\T", held), ERROR_SUCCESS);
    ASSERT_EQ(setBytes(held.get(), "v", REG_SZ, std::string("kept", 5)), ERROR_SUCCESS);

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(Sandbox.userStore().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    // True only for a lock violation: a read that succeeds or fails in another way counts as a
    // failed expectation.
    const auto readFails = [&held] {
        DWORD type = REG_NONE;
        std::string data;
        return queryBytes(held.get(), "v", type, data) == ERROR_LOCK_VIOLATION;
    };
    {
        const RegistryWaitLimit shortWait(std::chrono::milliseconds(20));
        EXPECT_TRUE(readFails()) << "a key opened before the limit";
        {
            // The inner limit of two hours must not extend the outer one of 20 milliseconds,
            // otherwise this read would hang.
            const RegistryWaitLimit longerInside(std::chrono::hours(2));
            EXPECT_TRUE(readFails()) << "an inner limit further off";
        }
        // The inner limit has gone out of scope, and its end must not have removed the outer one.
        EXPECT_TRUE(readFails()) << "the outer limit again";
    }
    {
        const RegistryWaitLimit longWait(std::chrono::hours(2));
        // Now the nearer limit is the inner one. Of one hour, two hours and 20 milliseconds, the
        // shortest has to win.
        const RegistryWaitLimit shorterInside(std::chrono::milliseconds(20));
        EXPECT_TRUE(readFails()) << "an inner limit nearer";
    }
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(other);
}

TEST_F(RegistryTest, TheMachineStoreIsReadOnlyForOrdinaryUsers) {
    Key made;
    ASSERT_EQ(createKey(HKEY_LOCAL_MACHINE, "Software\\T", made), ERROR_SUCCESS);
    ASSERT_EQ(setBytes(made.get(), "v", REG_SZ, std::string("machine", 8)), ERROR_SUCCESS);
    // The sandbox must be reachable by the user the child becomes; the store itself keeps its modes.
    std::filesystem::permissions(Sandbox.root(), std::filesystem::perms(0755));
    std::filesystem::permissions(Sandbox.root() / "machine", std::filesystem::perms(0755));
    // A process that is not root made these files itself, so it takes away its own write
    // permission. The folder is included because SQLite puts its journal beside the database.
    // Under root the modes stay as created.
    if (geteuid() != 0) {
        std::filesystem::permissions(Sandbox.machineStore(), std::filesystem::perms(0444));
        std::filesystem::permissions(Sandbox.machineStore().parent_path(), std::filesystem::perms(0555));
    }

    // Each step returns its own code, from 10 to 14, so a failure of the check at the end tells
    // which step went wrong.
    int code = runInChild([] {
        if (!becomeOrdinaryUser())
            return 10;
        HKEY key = nullptr;
        // Full access is refused when the key is opened, not at the first write. Creating a key
        // that already exists is refused in the same way, and only KEY_READ gets through.
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\T", 0, KEY_ALL_ACCESS, &key) != ERROR_ACCESS_DENIED)
            return 11;
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\T", 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_ACCESS_DENIED)
            return 12;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\T", 0, KEY_READ, &key) != ERROR_SUCCESS)
            return 13;
        char data[16] = {};
        DWORD size = sizeof data;
        LONG rc = RegQueryValueExA(key, "v", nullptr, nullptr, reinterpret_cast<LPBYTE>(data), &size);
        (void)RegCloseKey(key);
        return rc == ERROR_SUCCESS && std::strcmp(data, "machine") == 0 ? 0 : 14;
    });
    // The modes return to the 0755 and 0644 that a new machine store has, before the child's
    // result is checked.
    if (geteuid() != 0) {
        std::filesystem::permissions(Sandbox.machineStore().parent_path(), std::filesystem::perms(0755));
        std::filesystem::permissions(Sandbox.machineStore(), std::filesystem::perms(0644));
    }
    EXPECT_EQ(code, 0);
}

TEST_F(RegistryTest, CopiesWritingAtOnceAllSucceedFromAnEmptyStart) {
    // Four copies of 25 writes make 100 writes to one store that does not exist when they start,
    // so they also compete to create it.
    constexpr int kCopies = 4;
    constexpr int kWrites = 25;
    std::vector<std::function<int()>> copies;
    for (int copy = 0; copy < kCopies; ++copy) {
        // `copy` is captured by value, because the functions run after the loop has ended.
        copies.emplace_back([copy] {
            for (int write = 0; write < kWrites; ++write) {
                HKEY key = nullptr;
                // The key is created or opened anew for every write, so the copies contend for
                // opening as well as for writing.
                if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Vantry\\MarendoTester", 0, nullptr,
                                    REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                                    nullptr) != ERROR_SUCCESS)
                    return 1;
                std::string name = "copy" + std::to_string(copy);
                std::string data = std::to_string(write);
                // The size is one more than the text's length, to store the terminator too.
                LONG rc =
                    RegSetValueExA(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                                   static_cast<DWORD>(data.size() + 1));
                (void)RegCloseKey(key);
                if (rc != ERROR_SUCCESS)
                    return 2;
            }
            return 0;
        });
    }
    EXPECT_EQ(runTogether(copies), std::vector<int>(kCopies, 0));

    Key key;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Vantry\\MarendoTester", 0, KEY_READ, key.out()),
              ERROR_SUCCESS);
    // Each copy writes to a value name of its own, so the outcome does not depend on how the
    // copies interleave. The last write is number 24, stored as three bytes: '2', '4' and the
    // null.
    for (int copy = 0; copy < kCopies; ++copy) {
        DWORD type = REG_NONE;
        std::string data;
        EXPECT_EQ(queryBytes(key.get(), ("copy" + std::to_string(copy)).c_str(), type, data), ERROR_SUCCESS);
        EXPECT_EQ(data, std::to_string(kWrites - 1) + '\0');
    }
}

// Names of the keys directly below `key`, as enumeration gives them.
std::vector<std::string> subKeys(HKEY key) {
    std::vector<std::string> names;
    char name[256];
    for (DWORD index = 0;; ++index) {
        // The call replaces the size with the length of the name, so the full room has to be set
        // again for each index. After a five-letter name the next call would otherwise be offered
        // only 5 bytes.
        DWORD size = sizeof name;
        const LONG rc = RegEnumKeyExA(key, index, name, &size, nullptr, nullptr, nullptr, nullptr);
        // The end of the list is the expected way out. Any other code fails the test but still
        // returns the names collected so far, so the loop ends in either case.
        if (rc != ERROR_SUCCESS) {
            EXPECT_EQ(rc, ERROR_NO_MORE_ITEMS);
            return names;
        }
        names.emplace_back(name, size);
    }
}

TEST_F(RegistryTest, EnumerationNamesTheKeysDirectlyBelowInNameOrder) {
    // "Pother" begins like "P" but is its sibling, and "deeper" lies two levels down; neither may
    // be listed under "P". The last path already exists by then and must add nothing.
    for (const char* path : {"Software\\P\\beta", "Software\\P\\Alpha\\deeper", "Software\\P\\gamma",
                             "Software\\Pother\\x", "Software\\P"}) {
        Key key;
        ASSERT_EQ(createKey(HKEY_CURRENT_USER, path, key), ERROR_SUCCESS) << path;
    }
    Key parent;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "software\\p", 0, KEY_READ, parent.out()), ERROR_SUCCESS);
    // Names come back in the case they were created with, although the parent was opened in lower
    // case.
    EXPECT_EQ(subKeys(parent.get()), (std::vector<std::string>{"Alpha", "beta", "gamma"}));
    EXPECT_EQ(subKeys(HKEY_CURRENT_USER), std::vector<std::string>{"Software"});

    char tiny[3];
    DWORD size = sizeof tiny;
    EXPECT_EQ(RegEnumKeyExA(parent.get(), 0, tiny, &size, nullptr, nullptr, nullptr, nullptr),
              ERROR_MORE_DATA);
    // The reported size is the length of "Alpha" without a terminator, in contrast to value sizes,
    // which count every stored byte.
    EXPECT_EQ(size, 5U);

    Key queryOnly;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\P", 0, KEY_QUERY_VALUE, queryOnly.out()),
              ERROR_SUCCESS);
    // Three bytes are still too few for "Alpha", so getting ERROR_ACCESS_DENIED shows that the
    // right to enumerate is checked before the buffer.
    size = sizeof tiny;
    EXPECT_EQ(RegEnumKeyExA(queryOnly.get(), 0, tiny, &size, nullptr, nullptr, nullptr, nullptr),
              ERROR_ACCESS_DENIED);
}

TEST_F(RegistryTest, DeletingATreeTakesItsKeysAndValuesAndNothingBeside) {
    // "one" is a prefix of "onetwo", so a delete that matched by the start of the path alone would
    // take the sibling too.
    for (const char* path : {"Software\\P\\one\\below", "Software\\P\\onetwo"}) {
        Key key;
        ASSERT_EQ(createKey(HKEY_CURRENT_USER, path, key), ERROR_SUCCESS);
        ASSERT_EQ(setBytes(key.get(), "v", REG_SZ, std::string("x", 2)), ERROR_SUCCESS);
    }
    Key parent;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\P", 0, KEY_ALL_ACCESS, parent.out()),
              ERROR_SUCCESS);
    ASSERT_EQ(setBytes(parent.get(), "kept", REG_SZ, std::string("k", 2)), ERROR_SUCCESS);

    // Given in capitals to show that the sub-key's name ignores case here as well. The key "below"
    // has to go with its parent.
    EXPECT_EQ(RegDeleteTreeA(parent.get(), "ONE"), ERROR_SUCCESS);
    EXPECT_EQ(subKeys(parent.get()), std::vector<std::string>{"onetwo"});
    Key gone;
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\P\\one\\below", 0, KEY_READ, gone.out()),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteTreeA(parent.get(), "one"), ERROR_FILE_NOT_FOUND);

    // A key created again under the old name starts empty.
    Key again;
    ASSERT_EQ(createKey(HKEY_CURRENT_USER, "Software\\P\\one\\below", again), ERROR_SUCCESS);
    DWORD type = REG_NONE;
    std::string data;
    EXPECT_EQ(queryBytes(again.get(), "v", type, data), ERROR_FILE_NOT_FOUND);

    // Without a sub-key the key itself stays, emptied.
    EXPECT_EQ(RegDeleteTreeA(parent.get(), nullptr), ERROR_SUCCESS);
    // The handle still works after its key was emptied, since only the keys and values below it
    // were deleted.
    EXPECT_TRUE(subKeys(parent.get()).empty());
    EXPECT_EQ(queryBytes(parent.get(), "kept", type, data), ERROR_FILE_NOT_FOUND);

    Key readOnly;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software", 0, KEY_READ, readOnly.out()), ERROR_SUCCESS);
    // "P" still exists, only emptied, so the refusal comes from the read-only handle and not from
    // a missing key.
    EXPECT_EQ(RegDeleteTreeA(readOnly.get(), "P"), ERROR_ACCESS_DENIED);
}

TEST_F(RegistryTest, RenamingMovesValuesAndKeysBelowAndRefusesATakenName) {
    for (const char* path : {"Software\\P\\old\\below", "Software\\P\\taken"}) {
        Key key;
        ASSERT_EQ(createKey(HKEY_CURRENT_USER, path, key), ERROR_SUCCESS);
    }
    {
        // Closed at the end of this scope, so no handle to "old" is open during the renames.
        Key old;
        ASSERT_EQ(createKey(HKEY_CURRENT_USER, "Software\\P\\old", old), ERROR_SUCCESS);
        // The data begins with a null byte, so the length must be given; read as a C string it
        // would be empty.
        ASSERT_EQ(setBytes(old.get(), "v", REG_BINARY, std::string("\0\1", 2)), ERROR_SUCCESS);
    }
    Key parent;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\P", 0, KEY_ALL_ACCESS, parent.out()),
              ERROR_SUCCESS);

    struct Case {
        const char* From;
        const char* To;
        LONG Expected;
    };
    // The order matters. The refused renames come first and must leave "old" in place for the one
    // that succeeds. After that "NEW" finds the key now called "new", and changing only its case
    // must not fail because the name is taken by the key itself.
    for (const Case& each :
         {Case{"old", "taken", ERROR_ALREADY_EXISTS}, Case{"old", "a\\b", ERROR_BAD_PATHNAME},
          Case{"old", "", ERROR_BAD_PATHNAME}, Case{"missing", "new", ERROR_FILE_NOT_FOUND},
          Case{"old", "new", ERROR_SUCCESS}, Case{"NEW", "New", ERROR_SUCCESS}})
        EXPECT_EQ(RegRenameKey(parent.get(), each.From, each.To), each.Expected)
            << each.From << " to " << each.To;

    EXPECT_EQ(subKeys(parent.get()), (std::vector<std::string>{"New", "taken"}));
    Key renamed;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\P\\New", 0, KEY_READ, renamed.out()),
              ERROR_SUCCESS);
    DWORD type = REG_NONE;
    std::string data;
    EXPECT_EQ(queryBytes(renamed.get(), "v", type, data), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(data, std::string("\0\1", 2));
    // The key below moved along with its parent and can be reached under the new name.
    EXPECT_EQ(subKeys(renamed.get()), std::vector<std::string>{"below"});
}

} // namespace
