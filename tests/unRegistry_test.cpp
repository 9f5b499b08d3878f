/*
 * Checks how settings and the protected password are saved to and loaded from the registry store,
 * and what happens when the store or the key file is missing, damaged, locked or out of reach.
 * Tests write through the vt functions or place raw values with writeRaw, then compare what the
 * loaders return with what readRaw finds stored. A recurring rule is that "nothing stored" gives
 * the default, while "stored but unreadable" throws, so a problem cannot pass for a first run.
 * Steps that change the user or the limits of a process run in a child.
 */
#include "Library/unRegistry.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include "DamagedStore.h"
#include "Library/unErrors.h"
#include "Platform/protect.h"
#include "Platform/registry.h"
#include "SettingsSandbox.h"
#include "StoreLockHolder.h"

namespace {

// Carries the root name because the vt functions take root and key as one path; readRaw and
// writeRaw take the root handle separately, hence the same path without it further down.
const std::string kRegroot = "HKEY_CURRENT_USER\\Software\\Vantry\\MarendoTester";

// Saved and Default differ in every field, so a loaded value tells which of the two came back.
struct Field {
    std::string Name;
    std::string Saved;
    std::string Default;
};

// The nine settings in their order; the password goes through the protected pair.
std::vector<Field> nineFields() {
    // The order matters: tests pick the password as element 1 and the headers as element 7. The
    // headers contain a blank line and a line after it, to show that text is not cut there.
    return {
        {"ePartnerName", "partner one", "default partner"},
        {"ePartnerKey", "s3cr\xe9t pass", ""},
        {"eReceiver", "https://127.0.0.1:8443/receive", "https://default/receive"},
        {"eSender", "https://127.0.0.1:8443/send", "https://default/send"},
        {"eConfirm", "https://127.0.0.1:8443/confirm", "https://default/confirm"},
        {"ePhoneNumber", "36301234567", "36000000000"},
        {"eSuffix", "suffix", "default suffix"},
        {"mHeaders", "X-First: 1\r\nX-Second: two words\r\n\r\nX-After-Blank: 3\r\n", "X-Default: 1\r\n"},
        {"ePhoneTo", "36309876543", "36111111111"},
    };
}

bool isPassword(const Field& field) {
    return field.Name == "ePartnerKey";
}

// Exceptions pass through to the caller; the test with two copies counts on that to notice a
// failed save.
void saveAll(const std::vector<Field>& fields) {
    for (const auto& field : fields) {
        if (isPassword(field))
            vtSaveProtectedToreg(kRegroot, field.Name, field.Saved);
        else
            vtSaveToreg(kRegroot, field.Name, field.Saved);
    }
}

std::string load(const Field& field) {
    return isPassword(field) ? vtLoadProtectedFromreg(kRegroot, field.Name, field.Default)
                             : vtLoadFromreg(kRegroot, field.Name, field.Default);
}

// Type and data of a value, read straight from the store; type REG_NONE when it is missing.
struct Raw {
    // REG_NONE doubles as "not found", so a test that compares the type also notices a missing
    // value.
    DWORD Type = REG_NONE;
    std::string Data;
};

Raw readRaw(HKEY root, const std::string& subKey, const std::string& name) {
    Raw raw;
    HKEY key = nullptr;
    // Opening, unlike creating, leaves a missing key missing, so a read does not alter the state
    // under test.
    if (RegOpenKeyExA(root, subKey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return raw;
    DWORD size = 0;
    DWORD type = REG_NONE;
    // The usual two calls: the first, without a buffer, asks for the size, and the second fills a
    // buffer of that size. Type is set only after the data has really been read.
    if (RegQueryValueExA(key, name.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
        // The size counts a stored terminating NUL, which is why comparisons of text values append
        // '\0'.
        raw.Data.assign(size, '\0');
        if (RegQueryValueExA(key, name.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(raw.Data.data()),
                             &size) == ERROR_SUCCESS)
            raw.Type = type;
    }
    (void)RegCloseKey(key);
    return raw;
}

// Stores any type with any bytes, including combinations the save functions would not produce. It
// returns void because ASSERT_EQ demands it; a failed assertion leaves this function but not the
// calling test.
void writeRaw(HKEY root, const std::string& subKey, const std::string& name, DWORD type,
              const std::string& data) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(root, subKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // Exactly data.size() bytes are written and no NUL is added, so a caller that wants terminated
    // text has to include the NUL.
    EXPECT_EQ(RegSetValueExA(key, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()),
                             static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
    (void)RegCloseKey(key);
}

// Returns a fixed text when nothing was thrown, so a missing exception shows up as a readable
// mismatch. Exceptions of other types are not caught here.
std::string thrownText(const std::function<void()>& action) {
    try {
        action();
    } catch (const ERegistryException& error) {
        return error.what();
    }
    return "(nothing thrown)";
}

// Reads the cause instead of the message: a failed save says just "Failed to set data for ..." in
// what() and keeps the explanation, such as a locked store, in Reason.
std::string thrownReason(const std::function<void()>& action) {
    try {
        action();
    } catch (const ERegistryException& error) {
        return error.Reason;
    }
    return "(nothing thrown)";
}

class UnRegistryTest : public ::testing::Test {
protected:
    SettingsSandbox Sandbox;
};

TEST_F(UnRegistryTest, TheNineFieldsComeBackAsSaved) {
    const std::vector<Field> fields = nineFields();
    saveAll(fields);
    for (const auto& field : fields)
        EXPECT_EQ(load(field), field.Saved) << field.Name;

    Raw password = readRaw(HKEY_CURRENT_USER, "Software\\Vantry\\MarendoTester", "ePartnerKey");
    EXPECT_EQ(password.Type, REG_BINARY);
    // Searches for the ASCII start of the password, which would appear in the stored bytes if it
    // had been saved in the clear.
    EXPECT_EQ(password.Data.find("s3cr"), std::string::npos);
    Raw headers = readRaw(HKEY_CURRENT_USER, "Software\\Vantry\\MarendoTester", "mHeaders");
    EXPECT_EQ(headers.Type, REG_SZ);
    EXPECT_EQ(headers.Data, fields[7].Saved + '\0');
}

TEST_F(UnRegistryTest, NothingUsableStoredGivesTheDefault) {
    EXPECT_EQ(vtLoadFromreg(kRegroot, "eSuffix", "def"), "def");
    EXPECT_EQ(vtLoadProtectedFromreg(kRegroot, "ePartnerKey", "pw"), "pw");
    EXPECT_FALSE(std::filesystem::exists(Sandbox.userStore())) << "loading must not create the store";

    // An empty text that was really saved is treated like no value at all, for the plain and the
    // protected pair alike.
    vtSaveToreg(kRegroot, "eSuffix", "");
    vtSaveProtectedToreg(kRegroot, "ePartnerKey", "");
    EXPECT_EQ(vtLoadFromreg(kRegroot, "eSuffix", "def"), "def");
    EXPECT_EQ(vtLoadProtectedFromreg(kRegroot, "ePartnerKey", "pw"), "pw");
    EXPECT_EQ(vtLoadFromreg(kRegroot, "never saved", "def"), "def");
    EXPECT_EQ(vtLoadFromreg(kRegroot + "\\Missing", "eSuffix", "def"), "def");

    // Stored text ends at the first NUL; a value of no bytes at all is empty whatever its type.
    writeRaw(HKEY_CURRENT_USER, "Software\\Vantry\\MarendoTester", "cut", REG_SZ, std::string("ab\0cd", 5));
    // A text stored without its NUL must end at the stored size and not run on past the three
    // bytes.
    writeRaw(HKEY_CURRENT_USER, "Software\\Vantry\\MarendoTester", "unterminated", REG_SZ, "abc");
    writeRaw(HKEY_CURRENT_USER, "Software\\Vantry\\MarendoTester", "nothing", REG_DWORD, "");
    writeRaw(HKEY_CURRENT_USER, "Software\\Vantry\\MarendoTester", "leadingNul", REG_SZ,
             std::string("\0x", 2));
    EXPECT_EQ(vtLoadFromreg(kRegroot, "cut", "def"), "ab");
    EXPECT_EQ(vtLoadFromreg(kRegroot, "unterminated", "def"), "abc");
    EXPECT_EQ(vtLoadFromreg(kRegroot, "nothing", "def"), "def");
    EXPECT_EQ(vtLoadFromreg(kRegroot, "leadingNul", "def"), "def");
}

struct PathCase {
    std::string Written;
    HKEY Root;
    std::string SubKey;
};

TEST_F(UnRegistryTest, KeyPathsNameTheirRoot) {
    // A leading backslash is dropped, and a path that names no root goes to the machine root.
    // HKEY_USERS is not taken as a root: the whole path becomes a subkey of the current user. A
    // bare root name leaves an empty subkey.
    const std::vector<PathCase> cases = {
        {"HKEY_CURRENT_USER\\Software\\A", HKEY_CURRENT_USER, "Software\\A"},
        {"\\HKEY_CURRENT_USER\\Software\\A", HKEY_CURRENT_USER, "Software\\A"},
        {"HKEY_LOCAL_MACHINE\\Software\\B", HKEY_LOCAL_MACHINE, "Software\\B"},
        {"Software\\C", HKEY_LOCAL_MACHINE, "Software\\C"},
        {"\\Software\\D", HKEY_LOCAL_MACHINE, "Software\\D"},
        {"HKEY_USERS\\Someone\\E", HKEY_CURRENT_USER, "HKEY_USERS\\Someone\\E"},
        {"HKEY_CURRENT_USER", HKEY_CURRENT_USER, ""},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.Written);
        // The stored text contains the path as written, because the first two rows reach the same
        // key and a leftover from the first must not satisfy the second.
        vtSaveToreg(each.Written, "v", "stored at " + each.Written);
        // The raw read proves where the value landed; the load after it proves that the same
        // spelling leads back there.
        EXPECT_EQ(readRaw(each.Root, each.SubKey, "v").Data, "stored at " + each.Written + '\0');
        EXPECT_EQ(vtLoadFromreg(each.Written, "v", "def"), "stored at " + each.Written);
    }
    EXPECT_EQ(vtLoadFromreg("\\" + kRegroot, "none", "def"), "def");
}

TEST_F(UnRegistryTest, AnOrdinaryUserGetsDefaultsFromTheMachineRootAndCannotSave) {
    vtSaveToreg("Software\\Vantry\\MarendoTester", "eSuffix", "machine wide");
    // Opens the sandbox folders to other accounts, so that a child that has changed its user can
    // still reach the store inside them.
    std::filesystem::permissions(Sandbox.root(), std::filesystem::perms(0755));
    std::filesystem::permissions(Sandbox.root() / "machine", std::filesystem::perms(0755));
    // When the tests do not run as root, the child still owns the file and could write to it, so
    // write permission is taken away here and given back below.
    if (geteuid() != 0)
        std::filesystem::permissions(Sandbox.machineStore(), std::filesystem::perms(0444));

    // Giving up privileges cannot be undone, so it happens in a child. The child reports by exit
    // code: 10 the user could not be changed, 11 the load did not give the default, 12 the save
    // gave another message.
    int code = runInChild([] {
        if (!becomeOrdinaryUser())
            return 10;
        if (vtLoadFromreg("Software\\Vantry\\MarendoTester", "eSuffix", "def") != "def")
            return 11;
        std::string text =
            thrownText([] { vtSaveToreg("Software\\Vantry\\MarendoTester", "eSuffix", "mine"); });
        return text == "Failed to set data for 'eSuffix'" ? 0 : 12;
    });
    if (geteuid() != 0)
        std::filesystem::permissions(Sandbox.machineStore(), std::filesystem::perms(0644));
    EXPECT_EQ(code, 0);
    // The length 13 is the 12 characters plus the stored NUL; the refused save must have left the
    // machine's value as it was.
    EXPECT_EQ(readRaw(HKEY_LOCAL_MACHINE, "Software\\Vantry\\MarendoTester", "eSuffix").Data,
              std::string("machine wide", 13));
}

TEST_F(UnRegistryTest, APlainPasswordIsReadAndTheNextSaveProtectsIt) {
    // The length 7 takes in the terminating NUL, as a plain text value is normally stored.
    writeRaw(HKEY_CURRENT_USER, "Software\\Vantry\\MarendoTester", "ePartnerKey", REG_SZ,
             std::string("old pw", 7));
    EXPECT_EQ(vtLoadProtectedFromreg(kRegroot, "ePartnerKey", ""), "old pw");
    writeRaw(HKEY_CURRENT_USER, "Software\\Vantry\\MarendoTester", "ePartnerKey", REG_EXPAND_SZ,
             std::string("%pw%", 5));
    // The percent signs come back untouched: REG_EXPAND_SZ is read as ordinary text and no
    // variable is replaced.
    EXPECT_EQ(vtLoadProtectedFromreg(kRegroot, "ePartnerKey", ""), "%pw%");

    vtSaveProtectedToreg(kRegroot, "ePartnerKey", "old pw");
    Raw stored = readRaw(HKEY_CURRENT_USER, "Software\\Vantry\\MarendoTester", "ePartnerKey");
    EXPECT_EQ(stored.Type, REG_BINARY);
    EXPECT_EQ(stored.Data.find("old pw"), std::string::npos);
    EXPECT_EQ(vtLoadProtectedFromreg(kRegroot, "ePartnerKey", ""), "old pw");
}

TEST_F(UnRegistryTest, APasswordThatCannotBeUnprotectedIsNeverTakenForEmpty) {
    vtSaveProtectedToreg(kRegroot, "ePartnerKey", "mine");
    const std::string blob =
        readRaw(HKEY_CURRENT_USER, "Software\\Vantry\\MarendoTester", "ePartnerKey").Data;
    ASSERT_FALSE(blob.empty());
    // Kept in memory because the rows below remove or replace the key file, and the last step
    // needs the original back.
    const std::string ourKey = readFileBytes(Sandbox.keyFile());
    const std::string keyFile = "(key file " + Sandbox.keyFile().string();

    std::string theirs;
    {
        // With the data folder pointing elsewhere, protectData works with a different key. Both
        // objects end with this block, before any of the cases runs.
        TempDir otherUser;
        ScopedEnv otherData("XDG_DATA_HOME", otherUser.path().string());
        theirs = protectData("theirs").value_or("");
    }
    struct Case {
        std::string Label;
        std::string Stored;
        std::string Key; // the key file's content; empty: moved away
        std::string Why;
    };
    const std::string anotherKey = " holds another key, or the stored value is damaged)";
    std::vector<Case> cases = {
        {"another user's key", theirs, ourKey, anotherKey},
        {"key file moved away", blob, "", " is missing)"},
        {"key file replaced", blob, std::string(ourKey.size(), 'k'), anotherKey},
        {"cut short", blob.substr(0, 10), ourKey, anotherKey},
    };
    // Changing the first byte, one near the start, the middle and the last shows that damage
    // anywhere among them is noticed. Flipping a bit with ^ 0x40 guarantees a different byte,
    // which writing a fixed value would not.
    for (size_t at : {size_t{0}, size_t{5}, blob.size() / 2, blob.size() - 1}) {
        std::string damaged = blob;
        damaged[at] = static_cast<char>(damaged[at] ^ 0x40);
        cases.push_back({"one changed byte", damaged, ourKey, anotherKey});
    }
    for (const Case& row : cases) {
        SCOPED_TRACE(row.Label);
        writeRaw(HKEY_CURRENT_USER, "Software\\Vantry\\MarendoTester", "ePartnerKey", REG_BINARY, row.Stored);
        // The old key file goes first in every row, and an empty Key means that none is put in its
        // place.
        std::filesystem::remove(Sandbox.keyFile());
        if (!row.Key.empty())
            writeFileBytes(Sandbox.keyFile(), row.Key);
        // The default passed in must not be returned: if it were, a later save could replace a
        // password that is merely unreadable for now.
        try {
            (void)vtLoadProtectedFromreg(kRegroot, "ePartnerKey", "fallback");
            ADD_FAILURE() << "read as a password";
        } catch (const ERegistryUndecryptable& error) {
            EXPECT_EQ(error.Reason, "the stored password cannot be decrypted " + keyFile + row.Why);
            EXPECT_EQ(std::string(error.what()), "Cannot read 'ePartnerKey': " + error.Reason);
        }
        EXPECT_EQ(readRaw(HKEY_CURRENT_USER, "Software\\Vantry\\MarendoTester", "ePartnerKey").Data,
                  row.Stored)
            << "reading changes nothing stored";
    }

    // With its own key back, the password reads again.
    writeRaw(HKEY_CURRENT_USER, "Software\\Vantry\\MarendoTester", "ePartnerKey", REG_BINARY, blob);
    writeFileBytes(Sandbox.keyFile(), ourKey);
    EXPECT_EQ(vtLoadProtectedFromreg(kRegroot, "ePartnerKey", ""), "mine");
}

TEST_F(UnRegistryTest, AValueOfAnotherTypeRaisesWithItsName) {
    // Four bytes with an explicit length, because the value contains NULs and a plain literal
    // would end after the first byte.
    writeRaw(HKEY_CURRENT_USER, "Software\\Vantry\\MarendoTester", "eSuffix", REG_DWORD,
             std::string("\1\0\0\0", 4));
    writeRaw(HKEY_CURRENT_USER, "Software\\Vantry\\MarendoTester", "ePartnerKey", REG_DWORD,
             std::string("\1\0\0\0", 4));
    // Binary data is acceptable to the protected loader but not to the plain one, so eSender has
    // to raise here.
    writeRaw(HKEY_CURRENT_USER, "Software\\Vantry\\MarendoTester", "eSender", REG_BINARY, "bytes");
    writeRaw(HKEY_CURRENT_USER, "Software\\Vantry\\MarendoTester", "eReceiver", REG_EXPAND_SZ,
             std::string("%HOME%/x", 9));

    EXPECT_EQ(thrownText([] { (void)vtLoadFromreg(kRegroot, "eSuffix", "d"); }),
              "Invalid data type for 'eSuffix'");
    EXPECT_EQ(thrownText([] { (void)vtLoadFromreg(kRegroot, "eSender", "d"); }),
              "Invalid data type for 'eSender'");
    EXPECT_EQ(thrownText([] { (void)vtLoadProtectedFromreg(kRegroot, "ePartnerKey", "d"); }),
              "Invalid data type for 'ePartnerKey'");
    EXPECT_EQ(vtLoadFromreg(kRegroot, "eReceiver", "d"), "%HOME%/x") << "taken unchanged, never expanded";
}

TEST_F(UnRegistryTest, ADamagedStoreCannotBeReadAndIsOnlyWrittenOverOnceSetAside) {
    struct Case {
        std::string Label;
        std::function<void()> Spoil;
    };
    std::vector<Case> cases = {{"not a database", [this] {
                                    writeFileBytes(Sandbox.userStore(), "[settings]\npartner = someone\n");
                                }}};
    // Captures damage by value, since the function runs long after the loop variable is gone.
    for (const StoreDamage& damage : storeDamages())
        cases.push_back({damage.Label, [this, damage] {
                             damageStore(Sandbox.userStore(), damage);
                         }});
    const std::string damaged = "the settings store " + Sandbox.userStore().string() +
                                " is damaged or is not a settings store of this program";

    for (const Case& row : cases) {
        SCOPED_TRACE(row.Label);
        // Each case starts without the store and the set-aside file that the case before it left
        // behind.
        std::filesystem::remove_all(Sandbox.root() / "config");
        saveAll(nineFields());
        row.Spoil();
        // Taken after the damage is done, as the yardstick for two later checks: failed loads and
        // saves leave these bytes alone, and setting the store aside keeps them.
        const std::string spoiled = readFileBytes(Sandbox.userStore());

        // Not one value reads as a first run would.
        for (const auto& field : nineFields())
            EXPECT_EQ(thrownReason([&] { (void)load(field); }), damaged) << field.Name;
        EXPECT_THROW((void)vtLoadProtectedFromreg(kRegroot, "ePartnerKey", ""), ERegistryUnreadable);
        EXPECT_EQ(thrownText([] { vtSaveToreg(kRegroot, "ePartnerName", "x"); }),
                  "Failed to set data for 'ePartnerName'");
        EXPECT_EQ(thrownReason([] { vtSaveProtectedToreg(kRegroot, "ePartnerKey", "x"); }), damaged);
        EXPECT_EQ(readFileBytes(Sandbox.userStore()), spoiled) << "never written over unasked";

        // Set aside, the damaged file is kept beside the fresh store the next save makes.
        const std::string keptAs = vtSetAsideDamagedStore(kRegroot);
        // An empty result means that nothing was set aside, so the path checks below would make no
        // sense.
        ASSERT_FALSE(keptAs.empty());
        EXPECT_EQ(std::filesystem::path(keptAs).parent_path(), Sandbox.userStore().parent_path());
        EXPECT_EQ(readFileBytes(keptAs), spoiled);
        EXPECT_FALSE(std::filesystem::exists(Sandbox.userStore()));
        vtSaveToreg(kRegroot, "ePartnerName", "fresh");
        EXPECT_EQ(vtLoadFromreg(kRegroot, "ePartnerName", ""), "fresh");
        // With a sound store the call must do nothing, so it can be made without first finding out
        // whether the store is damaged.
        EXPECT_EQ(vtSetAsideDamagedStore(kRegroot), "") << "a sound store stays where it is";
        EXPECT_EQ(vtLoadFromreg(kRegroot, "ePartnerName", ""), "fresh");
    }
}

TEST_F(UnRegistryTest, AMissingOrEmptyStoreIsStillTheFirstRun) {
    for (const auto& field : nineFields())
        EXPECT_EQ(load(field), field.Default) << field.Name;
    // SQLite takes a file of no bytes for an empty database, so it counts as a first run and not
    // as damage, and there is nothing to set aside.
    writeFileBytes(Sandbox.userStore(), "");
    for (const auto& field : nineFields())
        EXPECT_EQ(load(field), field.Default) << field.Name;
    EXPECT_EQ(vtSetAsideDamagedStore(kRegroot), "");
    saveAll(nineFields());
    EXPECT_EQ(load(nineFields()[1]), nineFields()[1].Saved);
}

TEST_F(UnRegistryTest, AFailedFirstSaveLeavesNoStoreFileBehind) {
    // A file-size limit of nothing fails every write as a full disk would.
    const int exitCode = runInChild([] {
        // The default action of SIGXFSZ ends the process; with the signal ignored, the write fails
        // with an error that the save has to handle.
        std::signal(SIGXFSZ, SIG_IGN);
        // Sets the hard limit to zero as well, which an ordinary process cannot raise again; one
        // more reason to do this in a child.
        const rlimit none{0, 0};
        if (setrlimit(RLIMIT_FSIZE, &none) != 0)
            return 3;
        // Exit code 0 means that the save failed as wanted, 1 that it went through, and 3 that the
        // limit could not be set.
        try {
            vtSaveToreg(kRegroot, "ePartnerName", "x");
        } catch (const ERegistryException&) {
            return 0;
        }
        return 1;
    });
    ASSERT_EQ(exitCode, 0) << "the save should have failed";
    const std::filesystem::path folder = Sandbox.userStore().parent_path();
    // The folder may remain, but it has to be empty, which also rules out side files next to the
    // store.
    ASSERT_TRUE(std::filesystem::exists(folder));
    EXPECT_TRUE(std::filesystem::is_empty(folder)) << "no file is left in " << folder;

    // Nothing stands in the way of the next save.
    vtSaveToreg(kRegroot, "ePartnerName", "x");
    EXPECT_EQ(vtLoadFromreg(kRegroot, "ePartnerName", ""), "x");
}

TEST_F(UnRegistryTest, ALockedStoreCannotBeReadAndSavesSayWhy) {
    saveAll(nineFields());
    const std::string locked =
        "the settings store " + Sandbox.userStore().string() + " is locked by another program";
    TStoreLockHolder otherProgram(Sandbox.userStore());
    // If the lock was not obtained, the loads below would succeed and the failures would point at
    // the wrong cause.
    ASSERT_TRUE(otherProgram.holding());
    // Shortens the wait for the lock, because each of the nine loads and three saves below runs
    // into it.
    RegistryWaitLimit shortWait(std::chrono::milliseconds(50));

    for (const auto& field : nineFields()) {
        try {
            (void)load(field);
            ADD_FAILURE() << field.Name << " read from a locked store";
        } catch (const ERegistryUnreadable& error) {
            EXPECT_EQ(error.Reason, locked);
            // A failed load gives the cause in its message, whereas a failed save keeps it in
            // Reason, so the two are checked differently.
            EXPECT_EQ(std::string(error.what()), "Cannot read '" + field.Name + "': " + locked);
        }
    }
    EXPECT_EQ(thrownText([] { vtSaveToreg(kRegroot, "eSuffix", "x"); }), "Failed to set data for 'eSuffix'");
    EXPECT_EQ(thrownReason([] { vtSaveToreg(kRegroot, "eSuffix", "x"); }), locked);
    EXPECT_EQ(thrownReason([] { vtSaveProtectedToreg(kRegroot, "ePartnerKey", "x"); }), locked);

    otherProgram.release();
    // After the release the values from before the lock are still there, so none of the refused
    // saves left a trace.
    for (const auto& field : nineFields())
        EXPECT_EQ(load(field), field.Saved) << field.Name;
}

TEST_F(UnRegistryTest, APasswordThatCannotBeProtectedIsNotSaved) {
    vtSaveToreg(kRegroot, "ePartnerKey", "earlier");
    // A folder in the place of the key file keeps a key from being read or created there, even for
    // root, whom file permissions would not stop.
    std::filesystem::create_directories(Sandbox.keyFile());
    EXPECT_EQ(thrownText([] { vtSaveProtectedToreg(kRegroot, "ePartnerKey", "new"); }),
              "Failed to set data for 'ePartnerKey'");
    EXPECT_NE(thrownReason([] {
                  vtSaveProtectedToreg(kRegroot, "ePartnerKey", "new");
              }).find("the per-user key file " + Sandbox.keyFile().string()),
              std::string::npos);
    // The earlier value, stored as plain text, survives: protection has to succeed before the
    // stored value is replaced.
    EXPECT_EQ(vtLoadProtectedFromreg(kRegroot, "ePartnerKey", ""), "earlier");
}

TEST_F(UnRegistryTest, TwoCopiesSavingAtOnceBothSucceed) {
    auto copy = [](const std::string& tag) {
        // The inner function takes its own copy of tag, as it is called after the outer one has
        // returned and its parameter is gone.
        return [tag]() {
            std::vector<Field> fields = nineFields();
            for (auto& field : fields)
                field.Saved = tag + " " + field.Name;
            // Fifteen rounds of nine saves give 135 writes per copy, which makes it likely that
            // the two overlap.
            for (int round = 0; round < 15; ++round) {
                try {
                    saveAll(fields);
                } catch (const ERegistryException&) {
                    return 1;
                }
            }
            return 0;
        };
    };
    EXPECT_EQ(runTogether({copy("first"), copy("second")}), std::vector<int>({0, 0}));
    for (const auto& field : nineFields()) {
        // Fields are saved one by one, so the final set may mix both copies; what must hold is
        // that each value comes whole from one of them.
        std::string loaded = load(field);
        EXPECT_TRUE(loaded == "first " + field.Name || loaded == "second " + field.Name) << loaded;
    }
}

} // namespace
