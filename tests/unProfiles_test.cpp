/*
 * Checks how profiles are stored, turned into ini text and back, and how an address is matched
 * against an endpoint. The store tests run on a SettingsSandbox: they write through the profile
 * functions, then load the values back or read the SQLite rows directly, so that a fault in the
 * library's own reading cannot hide one in its writing. The ini and endpoint tests work on text
 * alone and need no store. Most start from the values of stagingValues() and change a copy. Inside
 * a store test the steps build on what earlier ones left, so their order matters.
 */
#include "Library/unProfiles.h"
#include "Library/unStrings.h"

#include <algorithm>
#include <string>
#include <vector>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "Library/unErrors.h"
#include "Library/unRegistry.h"
#include "SettingsSandbox.h"

namespace {

// Holds awkward values on purpose: the password has a byte above 127, and the headers have a
// backslash followed by the letter n right before a real line break. An ini escape that mixed up
// the two would fail the round trip.
TSettingsTexts stagingValues() {
    return {
        {"ePartnerName", "Partner_Stage"},
        {"ePartnerKey", "stage p\xe4ss"},
        {"eReceiver", "https://stage.example:8443/receiver"},
        {"eSender", "https://stage.example:8443/sender"},
        {"eConfirm", "https://stage.example:8443/confirm"},
        {"ePhoneNumber", "9999290001"},
        {"eSuffix", "445566"},
        {"mHeaders", "Host: stage.example:8443\r\nX-Path: C:\\temp\\n\r\n"},
        {"ePhoneTo", "+42000000001"},
    };
}

// Every row of one key as the store file holds it: name, type and data.
std::vector<std::string> rawRows(const std::filesystem::path& store, const std::string& key) {
    // Starts as null because sqlite3_close accepts null, so the close at the end is right whatever
    // the open did.
    sqlite3* db = nullptr;
    std::vector<std::string> rows;
    // Read-only, so looking at the store can neither create nor change it. A failed open gives an
    // empty list, which is why callers check the row count before they compare anything.
    if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        // The fixed order lets two snapshots be compared with ==, and hex() turns binary data,
        // zero bytes included, into plain text.
        sqlite3_prepare_v2(db, "SELECT name, type, hex(data) FROM vals WHERE key = ?1 ORDER BY name", -1,
                           &statement, nullptr);
        // Binding the key spares any quoting of its backslashes. The match is exact, so the rows
        // of a profile below the main key do not show up among those of the main key itself.
        sqlite3_bind_text(statement, 1, key.c_str(), -1, SQLITE_TRANSIENT);
        // Each row becomes "name type HEX". The texts are copied at once because SQLite may free
        // the column pointers on the next step.
        while (sqlite3_step(statement) == SQLITE_ROW)
            rows.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))) +
                           " " + std::to_string(sqlite3_column_int(statement, 1)) + " " +
                           reinterpret_cast<const char*>(sqlite3_column_text(statement, 2)));
        // Must come before the close: with a statement still open, sqlite3_close refuses and the
        // handle stays open.
        sqlite3_finalize(statement);
    }
    // Outside the if, since SQLite usually hands out a handle even when opening fails, and that
    // one has to be released too.
    sqlite3_close(db);
    return rows;
}

// The key as the store spells it; the profiles lie under it as "\Profiles\" plus their name.
const std::string MainKeyPath = "Software\\Vantry\\MarendoTester";

// GoogleTest builds a new fixture for each test, and with it a new Sandbox, whose userStore() is
// the file that rawRows opens.
class ProfilesTest : public ::testing::Test {
protected:
    SettingsSandbox Sandbox;
};

// Takes the raw rows of the main key, then saves, marks, renames, deletes, imports and exports
// profiles, and expects the same rows afterwards, byte for byte.
TEST_F(ProfilesTest, ProfilesLiveBesideTheMainKeyWhichOnlyItsOwnSaveChanges) {
    // The main key gets texts that differ from those of stagingValues(), so a profile write that
    // landed there would change the snapshot.
    for (const TSettingsValue& value : SettingsValues)
        if (value.secret)
            vtSaveProtectedToreg(SettingsKeyPath, value.name, "main password");
        else
            vtSaveToreg(SettingsKeyPath, value.name, std::string("main ") + value.name);
    const std::vector<std::string> mainBefore = rawRows(Sandbox.userStore(), MainKeyPath);
    // Without this check an unreadable store would compare one empty list with another and pass.
    ASSERT_EQ(mainBefore.size(), 9U);

    saveProfileValues("staging", stagingValues());
    saveProfileValues("live", stagingValues());
    setProfileProduction("live", true);
    // Saved with one value only, then renamed and deleted, so neither of its names may turn up in
    // the list below.
    saveProfileValues("scratch", {{"eSuffix", "1"}});
    renameProfile("scratch", "Scratch two");
    deleteProfile("Scratch two");
    // The new name differs from the old one only in case. The mark and all values have to survive
    // the move, which the checks on "Live" confirm.
    renameProfile("live", "Live");
    TProfile imported{"shared", stagingValues(), true};
    importProfile(imported, false);
    (void)profileToIni(loadProfile("shared"));

    EXPECT_EQ(rawRows(Sandbox.userStore(), MainKeyPath), mainBefore);
    EXPECT_EQ(listProfiles(), (std::vector<std::string>{"Live", "shared", "staging"}));
    EXPECT_TRUE(profileExists("LIVE"));
    EXPECT_FALSE(profileExists("Scratch two"));

    const TProfile live = loadProfile("Live");
    EXPECT_TRUE(live.production);
    // Equality covers the password as well, so it has been protected and turned back without
    // losing its byte above 127.
    EXPECT_EQ(live.values, stagingValues());
    EXPECT_FALSE(loadProfile("staging").production);
    // The mark is a DWORD 1 named Production.
    EXPECT_EQ(vtLoadDwordFromreg(profileKey("Live"), "Production", 7), 1U);
    EXPECT_THROW((void)loadProfile("Scratch two"), EProfileError);
}

// Looks at the stored form of the passwords first, then at what loading gives back, and last at
// what an import does to them.
TEST_F(ProfilesTest, EachProfileKeepsItsOwnPasswordProtected) {
    TSettingsTexts stage = stagingValues();
    TSettingsTexts live = stagingValues();
    live["ePartnerKey"] = "live secret";
    saveProfileValues("staging", stage);
    saveProfileValues("live", live);

    for (const char* name : {"staging", "live"}) {
        const std::vector<std::string> rows =
            rawRows(Sandbox.userStore(), MainKeyPath + "\\Profiles\\" + std::string(name));
        ASSERT_EQ(rows.size(), 9U) << name;
        // The space after the name belongs to the prefix: it ends the name column, so a longer
        // name with the same beginning cannot match.
        const auto password = std::find_if(
            rows.begin(), rows.end(), [](const std::string& row) { return row.starts_with("ePartnerKey "); });
        ASSERT_NE(password, rows.end()) << name;
        EXPECT_TRUE(password->starts_with("ePartnerKey 3 ")) << *password;      // REG_BINARY, protected
        // SQLite's hex() writes capital digits, so the searched text has to use capitals as well.
        EXPECT_EQ(password->find("6C69766520736563726574"), std::string::npos); // "live secret" in clear
    }
    EXPECT_EQ(loadProfile("staging").values.at("ePartnerKey"), stage.at("ePartnerKey"));
    EXPECT_EQ(loadProfile("live").values.at("ePartnerKey"), "live secret");

    // Importing over a profile never brings a password and keeps the one it had.
    TProfile shared{"live", stagingValues(), false};
    shared.values["ePartnerKey"] = "from a file";
    // The second argument permits replacing. Without it an existing "live" makes the import throw,
    // and the next line repeats the same import with leave to replace.
    EXPECT_THROW(importProfile(shared, false), EProfileError);
    importProfile(shared, true);
    EXPECT_EQ(loadProfile("live").values.at("ePartnerKey"), "live secret");
    // Nothing is stored under this name yet, so there is no password to keep: the one in the
    // passed values is dropped and the entry reads as empty text.
    importProfile(TProfile{"fresh", stagingValues(), false}, false);
    EXPECT_EQ(loadProfile("fresh").values.at("ePartnerKey"), "");
}

// Tries each bad name on every way to bring a name into the store: saving, renaming and importing.
TEST_F(ProfilesTest, NamesThatCannotNameAProfileAreRefusedAndCreateNothing) {
    // The rename below needs an existing source; otherwise it could throw for a missing profile
    // instead of for the bad new name.
    saveProfileValues("kept", stagingValues());
    // A backslash separates levels of a key path, so "a\b" would name a key b below a. A line
    // break would split the name line of the ini form.
    for (const std::string& name :
         {std::string(), std::string("a\\b"), std::string("\\"), std::string("two\nlines")}) {
        EXPECT_FALSE(profileNameProblem(name).empty()) << name;
        EXPECT_THROW(saveProfileValues(name, stagingValues()), EProfileError) << name;
        EXPECT_THROW(renameProfile("kept", name), EProfileError) << name;
        // Replacing is allowed here, so the refusal can only come from the name.
        EXPECT_THROW(importProfile(TProfile{name, stagingValues(), false}, true), EProfileError) << name;
        EXPECT_FALSE(profileExists(name)) << name;
    }
    // One untouched entry shows that no refused call left a key behind or renamed "kept" halfway.
    EXPECT_EQ(listProfiles(), std::vector<std::string>{"kept"});
    EXPECT_TRUE(profileNameProblem("Staging (EU) 2").empty());
    saveProfileValues("other", stagingValues());
    // Names that differ only in case are the same name, so "OTHER" is taken by "other". A profile
    // may still change the case of its own name, as the next line does.
    EXPECT_THROW(renameProfile("kept", "OTHER"), EProfileError);
    renameProfile("kept", "KEPT");
    EXPECT_EQ(listProfiles(), (std::vector<std::string>{"KEPT", "other"}));
}

TEST(ProfileIni, ExportCarriesEverythingButThePasswordAndReadsBack) {
    const TProfile profile{"staging [eu]", stagingValues(), true};
    const std::string ini = profileToIni(profile);
    // The names cross over: sending-url carries eReceiver and receiving-url carries eSender. In
    // the headers a line break becomes \n and a backslash is doubled, so the text C:\temp\n is
    // written as C:\\temp\\n. The break at the very end is dropped.
    EXPECT_EQ(ini, "[profile]\n"
                   "name=staging [eu]\n"
                   "partner=Partner_Stage\n"
                   "sending-url=https://stage.example:8443/receiver\n"
                   "receiving-url=https://stage.example:8443/sender\n"
                   "confirm-url=https://stage.example:8443/confirm\n"
                   "phone-number=9999290001\n"
                   "suffix=445566\n"
                   "send-to=+42000000001\n"
                   "headers=Host: stage.example:8443\\nX-Path: C:\\\\temp\\\\n\n"
                   "production=true\n");
    EXPECT_EQ(ini.find("p\xe4ss"), std::string::npos);

    const TParsedProfile parsed = profileFromIni(ini);
    // The export writes no password line at all, so reading it back finds none to skip.
    EXPECT_FALSE(parsed.passwordSkipped);
    EXPECT_EQ(parsed.profile.name, profile.name);
    EXPECT_TRUE(parsed.profile.production);
    TSettingsTexts expected = stagingValues();
    // The password is missing from the parsed values altogether, not present as empty text.
    expected.erase("ePartnerKey");
    // Line breaks come back as CR LF, but the one that ended the last header is gone, so a round
    // trip is not identical here.
    expected["mHeaders"] = "Host: stage.example:8443\r\nX-Path: C:\\temp\\n";
    EXPECT_EQ(parsed.profile.values, expected);
}

// Covers a byte order mark, a comment, a foreign section whose unknown keys do no harm, any case
// in section and key names, blanks around keys and values, and "Yes" for true.
TEST(ProfileIni, HandWrittenFilesAreReadLeniently) {
    const TParsedProfile parsed = profileFromIni("\xEF\xBB\xBF; shared by the team\r\n"
                                                 "[other]\r\nname=not this one\r\ncolour=blue\r\n"
                                                 "[Profile]\r\n"
                                                 "  Name = staging  \r\n"
                                                 "PASSWORD=hunter2\r\n"
                                                 "Production = Yes\r\n"
                                                 "Sending-URL=https://gw.example/r\r\n"
                                                 "suffix=1=2\r\n");
    EXPECT_EQ(parsed.profile.name, "staging");
    EXPECT_TRUE(parsed.passwordSkipped);
    EXPECT_FALSE(parsed.credentialHeadersSkipped);
    EXPECT_TRUE(parsed.profile.production);
    // Only keys found in the file appear; absent ones are not filled in. A line is split at its
    // first equals sign, so "suffix=1=2" gives "1=2".
    EXPECT_EQ(parsed.profile.values,
              (TSettingsTexts{{"eSuffix", "1=2"}, {"eReceiver", "https://gw.example/r"}}));
}

TEST(ProfileIni, FilesThatAreNoProfileSayWhy) {
    using namespace std::string_literals;
    // Says is a piece of the expected message, not the whole of it.
    struct Case {
        std::string Text;
        const char* Says;
    };
    const std::vector<Case> cases = {
        {"name=x\n", "no [profile] section"},
        {"[profile]\npartner=p\n", "names no profile"},
        {"[profile]\nname=\n", "needs a name"},
        {"[profile]\nname=a\\\\b\n", "backslash"},
        {"[profile]\nname=x\nproduction=maybe\n", "Line 3: production wants true or false"},
        {"[profile]\nname=x\njust words\n", "Line 3: expected key=value"},
        {"[profile\nname=x\n", "Line 1"},
        {"[profile]\nname=x\n[profile]\nname=y\n", "one [profile] section"},
        {"[profile]\nname=x\0\n"s, "binary"},
        {"[profile]\nname=x\ncolour=blue\n", "Line 3: 'colour' is no key of a profile"},
        {"[profile]\nname=x\nproduction=true\nProduction=false\n", "Line 4: 'Production' is given twice"},
        {"[profile]\nname=x\nsuffix=1\n; a comment\n SUFFIX = 2\n", "Line 5: 'SUFFIX' is given twice"},
        {"[profile]\nNAME=x\nname=y\n", "Line 3: 'name' is given twice"},
        {"[profile]\nname=x\npassword=a\npassword=b\n", "Line 4: 'password' is given twice"},
    };
    for (const Case& each : cases) {
        try {
            (void)profileFromIni(each.Text);
            // Reached only if the text was accepted. It records the failure and lets the loop go
            // on to the remaining cases.
            ADD_FAILURE() << each.Text;
        } catch (const EProfileError& e) {
            EXPECT_NE(std::string(e.what()).find(each.Says), std::string::npos) << e.what();
        }
    }
}

TEST(ProfileIni, CredentialHeaderLinesAreNeitherExportedNorRead) {
    struct Case {
        const char* Line;
        bool Credential;
    };
    // The name ends at the first colon, and blanks around it and its case do not count. It must
    // then equal one of the two credential names: "X-Note: Authorization: x" has the name X-Note,
    // and a line without a colon has none.
    for (const Case& each : std::vector<Case>{
             {"Authorization: Basic dXNlcjpzZWNyZXQ=", true},
             {" Authorization: X", true},
             {"Authorization :X", true},
             {"\tAuthorization: X", true},
             {"Proxy-Authorization : X", true},
             {"AUTHORIZATION:x", true},
             {"proxy-authorization: x", true},
             {"X-Authorization: x", false},
             {"Authorization-Info: x", false},
             {"Authorization", false},
             {"X-Note: Authorization: x", false},
         })
        EXPECT_EQ(isCredentialHeaderLine(each.Line), each.Credential) << each.Line;

    TProfile profile{"shared", stagingValues(), false};
    // Credential lines stand first and third, so the export has to close the gaps and join what is
    // left without empty lines.
    profile.values["mHeaders"] = "Authorization: Basic dXNlcjpzZWNyZXQ=\r\nX-Trace: on\r\n"
                                 " proxy-authorization : Basic cHJveHk6c2VjcmV0\r\nX-Last: 1\r\n";
    const std::string ini = profileToIni(profile);
    EXPECT_NE(ini.find("headers=X-Trace: on\\nX-Last: 1\n"), std::string::npos) << ini;
    EXPECT_EQ(ini.find("dXNlcjpzZWNyZXQ"), std::string::npos) << ini;
    EXPECT_EQ(ini.find("cHJveHk6c2VjcmV0"), std::string::npos) << ini;

    // A file written by hand (or before they were left out) brings none into the store.
    const TParsedProfile parsed =
        profileFromIni("[profile]\nname=x\nheaders=X-A: 1\\nAuthorization: Basic eA==\\nX-B: 2\n");
    // The flag tells the caller that a line was left out, since the remaining headers alone do not
    // show it.
    EXPECT_TRUE(parsed.credentialHeadersSkipped);
    EXPECT_EQ(parsed.profile.values.at("mHeaders"), "X-A: 1\r\nX-B: 2");
}

// Runs imports over the stored profile "team" and checks when its password and credential headers
// stay and when they go.
TEST_F(ProfilesTest, AnImportThatMovesAProfileToAnotherHostLeavesItsSecretsBehind) {
    TSettingsTexts stored = stagingValues();
    stored["ePartnerKey"] = "stored secret";
    stored["mHeaders"] = "X-Old: 1\r\nAuthorization: Basic b3duOnNlY3JldA==\r\n";
    // Captures stored by reference, so a later change to it is saved by the next call. Each part
    // starts with this call because an import changes the profile.
    const auto storeIt = [&] {
        saveProfileValues("team", stored);
    };
    // Builds what a parsed file would give: no password, and sending and receiving placed in
    // eReceiver and eSender. The confirm address keeps its host, so it never counts as moved.
    const auto imported = [](const std::string& sending, const std::string& receiving) {
        TSettingsTexts values = stagingValues();
        values.erase("ePartnerKey");
        values["eReceiver"] = sending;
        values["eSender"] = receiving;
        values["mHeaders"] = "X-New: 2";
        return TProfile{"team", values, false};
    };

    // The same hosts, whatever the spelling, other paths and ports: the profile keeps its own.
    storeIt();
    // %73 is the letter s, so both addresses lead to stage.example. Only hosts are compared; the
    // other port and paths are no move.
    const TProfile sameHosts =
        imported("https://STAGE.example/other/receiver", "https://%73tage.example:9443/sender");
    EXPECT_FALSE(importEffect(sameHosts).secretsAtRisk());
    const TImportEffect kept = importProfile(sameHosts, true);
    EXPECT_TRUE(kept.replaces);
    EXPECT_TRUE(kept.storedSecrets);
    EXPECT_TRUE(kept.movedHosts.empty());
    TProfile after = loadProfile("team");
    EXPECT_EQ(after.values.at("ePartnerKey"), "stored secret");
    // The imported headers replace the stored ones, so X-Old is gone, but the stored credential
    // line is added after them.
    EXPECT_EQ(after.values.at("mHeaders"), "X-New: 2\r\nAuthorization: Basic b3duOnNlY3JldA==");

    // Another host for one address: neither the password nor the credential lines stay.
    storeIt();
    const TProfile moved =
        imported("https://stage.example:8443/receiver", "https://elsewhere.example/sender");
    // One moved host out of two is enough to drop every secret, though the sending address is
    // unchanged.
    const TImportEffect dropped = importProfile(moved, true);
    // An entry names the ini key, then the old and the new host without their ports.
    EXPECT_EQ(dropped.movedHosts,
              std::vector<std::string>{"receiving-url: stage.example -> elsewhere.example"});
    after = loadProfile("team");
    EXPECT_EQ(after.values.at("ePartnerKey"), "");
    EXPECT_EQ(after.values.at("mHeaders"), "X-New: 2");
    // The import itself still goes through; only the secrets are left out.
    EXPECT_EQ(after.values.at("eSender"), "https://elsewhere.example/sender");

    // Kept when the user said so (the window asks).
    storeIt();
    (void)importProfile(moved, true, true);
    // The third argument keeps the password although the host has moved.
    EXPECT_EQ(loadProfile("team").values.at("ePartnerKey"), "stored secret");

    // An address emptied moves it too; a profile with no secrets has nothing at risk.
    storeIt();
    // Only the emptied address is listed; the receiving one lost its port but kept its host.
    EXPECT_EQ(importEffect(imported("", "https://stage.example/sender")).movedHosts,
              std::vector<std::string>{"sending-url: stage.example -> (none)"});
    stored["ePartnerKey"].clear();
    stored["mHeaders"] = "X-Old: 1";
    storeIt();
    // The host still differs, but with an empty password and no credential line nothing can be
    // lost.
    EXPECT_FALSE(importEffect(moved).secretsAtRisk());
    EXPECT_FALSE(importEffect(TProfile{"new one", stagingValues(), false}).replaces);
}

TEST(ProfileEndpoints, AddressesOfTheSameEndpointMatch) {
    const std::string endpoint = "https://gw.example/premiumsms/receiver";
    struct Case {
        const char* Url;
        bool Same;
    };
    // Case, the default port, user information, query, fragment, dot segments, a closing slash and
    // encoded letters make no difference: port 0443 is 443, and x/../receiver is receiver. An
    // encoded slash (%2F) stays part of the name and does not match, nor does another scheme, host
    // or port.
    for (const Case& each : std::vector<Case>{
             {"https://gw.example/premiumsms/receiver", true},
             {"HTTPS://GW.example:443/premiumsms/receiver/", true},
             {"https://gw.example/premiumsms/receiver?x=1#top", true},
             {"https://gw.example/premiumsms/receiver#top", true},
             {"https://gw.example/premiumsms/receiver/#top", true},
             {"https://gw.example/premiumsms/receiver#?x=1", true},
             {"https://user@gw.example/premiumsms/receiver", true},
             {"https://gw.example/premiumsms/./receiver", true},
             {"https://gw.example/premiumsms/x/../receiver", true},
             {"https://gw.example/premiumsms/%72eceiver", true},
             {"https://gw.example/%70remiumsms/receiver", true},
             {"https://gw.example:/premiumsms/receiver", true},
             {"https://gw.example:0443/premiumsms/receiver", true},
             {"https://GW.EXAMPLE/PremiumSMS/Receiver", true},
             {"https://%67w.example/premiumsms/receiver", true},
             {"  https://gw.example/premiumsms/receiver  ", true},
             {"https://gw.example/premiumsms/receiver%2F", false},
             {"https://gw.example/premiumsms/receiver/..", false},
             {"https://gw.example.other/premiumsms/receiver", false},
             {"https://gw.example:8443/premiumsms/receiver", false},
             {"http://gw.example/premiumsms/receiver", false},
             {"https://gw.example/premiumsms/sender", false},
             {"https://other.example/premiumsms/receiver", false},
         })
        EXPECT_EQ(addressesEndpoint(each.Url, endpoint), each.Same) << each.Url;
    // Two empty addresses are equal as text, yet an empty address matches nothing, so a setting
    // left blank cannot claim an endpoint.
    EXPECT_FALSE(addressesEndpoint("", ""));
    EXPECT_FALSE(addressesEndpoint(endpoint, " "));
    // A Sending URL saved with a fragment guards its endpoint all the same.
    EXPECT_TRUE(addressesEndpoint("https://gw.example/premiumsms/receiver", endpoint + "#top"));
}

} // namespace
