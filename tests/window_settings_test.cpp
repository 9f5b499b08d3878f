/*
 * Checks that the window's configuration fields survive from one start to the next, by pressing
 * Save in one TfrmMain and building another over the same sandboxed store. Between the two, the
 * tests damage, lock or alter the store or its key file and then compare the fields with the saved
 * values or with the defaults. Small helpers reach the fields by object name and the stored values
 * through the registry functions. Error messages and questions are recorded instead of shown, and
 * Answer, set before the click, decides each question. The records add up until a test clears
 * them, so the counts checked are running totals.
 */
#include "tester/Unit1.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include "DamagedStore.h"
#include "Library/unProfiles.h"
#include "Platform/registry.h"
#include "ScopedOverride.h"
#include "ScopedWindowOverride.h"
#include "SettingsSandbox.h"
#include "StoreLockHolder.h"

namespace {

// The helpers below open this key directly, so it has to be the one the window saves under, or
// they would look at and write values the window does not use.
const char* const kSubKey = "Software\\Vantry\\MarendoTester";

// The nine configuration fields in the order they are saved and loaded.
const std::vector<std::string> kFields = {"ePartnerName", "ePartnerKey", "eReceiver", "eSender", "eConfirm",
                                          "ePhoneNumber", "eSuffix",     "mHeaders",  "ePhoneTo"};

// Tries the multi-line control first and then the single-line one, so callers need not know which
// kind a name belongs to. An unknown name is reported with ADD_FAILURE, because the fatal
// assertions cannot be used in a function that returns a value; the caller gets an empty string.
std::string fieldText(TfrmMain& form, const std::string& name) {
    if (auto* memo = form.findChild<QPlainTextEdit*>(QString::fromStdString(name)))
        return textOf(memo);
    auto* edit = form.findChild<QLineEdit*>(QString::fromStdString(name));
    if (edit == nullptr)
        ADD_FAILURE() << "no control " << name;
    return edit == nullptr ? std::string() : textOf(edit);
}

void setFieldText(TfrmMain& form, const std::string& name, const std::string& text) {
    if (auto* memo = form.findChild<QPlainTextEdit*>(QString::fromStdString(name))) {
        setTextOf(memo, text);
        return;
    }
    auto* edit = form.findChild<QLineEdit*>(QString::fromStdString(name));
    // Leaves only this function when it fails; the calling test goes on with the field unchanged
    // but is marked as failed.
    ASSERT_NE(edit, nullptr) << name;
    setTextOf(edit, text);
}

std::map<std::string, std::string> fieldTexts(TfrmMain& form) {
    std::map<std::string, std::string> texts;
    for (const auto& name : kFields)
        texts[name] = fieldText(form, name);
    return texts;
}

// Values a user might save: the headers have several lines, one of them empty.
std::map<std::string, std::string> userValues() {
    return {
        {"ePartnerName", "partner one"},
        {"ePartnerKey", "pa ss:word"},
        {"eReceiver", "https://127.0.0.1:9443/receive"},
        {"eSender", "https://127.0.0.1:9443/send"},
        {"eConfirm", "https://127.0.0.1:9443/confirm"},
        {"ePhoneNumber", "36201112222"},
        {"eSuffix", "77"},
        {"mHeaders", "Host: 127.0.0.1:9443\r\nX-Trace: on\r\n\r\nX-Last: 1\r\n"},
        {"ePhoneTo", "36203334444"},
    };
}

// Reads a value's type without its data. A missing key and a missing value both give REG_NONE, so
// a check for a certain type fails in either case.
DWORD storedType(const std::string& name) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kSubKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return REG_NONE;
    DWORD type = REG_NONE;
    DWORD size = 0;
    // With no data buffer the call still delivers the type, whatever the size of the value.
    if (RegQueryValueExA(key, name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
        type = REG_NONE;
    (void)RegCloseKey(key);
    return type;
}

// Stores the bytes exactly as given, with no terminator added, and creates the key when there is
// none. A test can thus plant a value before anything was saved.
void writeStored(const std::string& name, DWORD type, const std::string& data) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, kSubKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExA(key, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()),
                             static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
    (void)RegCloseKey(key);
}

// Windows made as the program makes them, in a sandbox for the settings, with the error box
// replaced by a recorder.
class WindowSettings : public testing::Test {
protected:
    // This window never runs FormCreate, so its fields still hold what the form itself starts with
    // and nothing from a store. The sandbox and both recorders are members and already in place
    // here.
    WindowSettings() {
        TfrmMain untouched;
        Defaults = fieldTexts(untouched);
        DefaultUrl = textOf(untouched.eUrl);
    }

    // Stands for one start of the program: FormCreate is the step that loads the stored fields, so
    // errors in reading them are recorded during this call.
    std::unique_ptr<TfrmMain> startWindow() {
        auto form = std::make_unique<TfrmMain>();
        form->FormCreate();
        return form;
    }

    // The map yields the names in alphabetical order, not in that of kFields. This makes no
    // difference, because the click comes after all the fields are set.
    void saveFrom(TfrmMain& form, const std::map<std::string, std::string>& values) {
        for (const auto& [name, text] : values)
            setFieldText(form, name, text);
        form.bSave->click();
    }

    // The first member, so it is set up before anything that could touch the settings and taken
    // down last.
    SettingsSandbox Sandbox;
    std::vector<std::string> Errors;
    // Declared after Errors and therefore destroyed before it, so the recorder is gone before the
    // list it writes to. Questions and QuestionBox follow the same order.
    ScopedErrorBox ErrorBox{[this](const std::string& message) {
        Errors.push_back(message);
    }};
    std::vector<std::string> Questions;
    // Questions are answered with No unless a test changes this, so nothing is written over by
    // accident.
    bool Answer = false;
    ScopedQuestionBox QuestionBox{[this](const std::string& question) {
        Questions.push_back(question);
        return Answer;
    }};
    std::map<std::string, std::string> Defaults;
    std::string DefaultUrl;
};

TEST_F(WindowSettings, SavedFieldsAreThereAtTheNextStart) {
    {
        auto first = startWindow();
        // On an empty store FormCreate must leave the fields as they were.
        EXPECT_EQ(fieldTexts(*first), Defaults);
        // The address is not one of the configuration fields, so the next window has to show its
        // default again.
        setTextOf(first->eUrl, "http://127.0.0.1:1/not-kept");
        saveFrom(*first, userValues());
    }
    EXPECT_TRUE(Errors.empty());
    // The password is stored in protected form as binary data, the headers as plain text.
    EXPECT_EQ(storedType("ePartnerKey"), REG_BINARY);
    EXPECT_EQ(storedType("mHeaders"), REG_SZ);

    auto next = startWindow();
    EXPECT_EQ(fieldTexts(*next), userValues());
    EXPECT_EQ(textOf(next->eUrl), DefaultUrl);
    EXPECT_TRUE(Errors.empty());
}

// Authorization lines are secrets: Save and a new profile leave them out of the store, say so, and
// leave the field as it is for the rest of the session.
TEST_F(WindowSettings, AnAuthorizationLineIsNeverSavedInClear) {
    std::map<std::string, std::string> values = userValues();
    // The second secret line is in lower case and has a space before its colon, so it is left out
    // only if the name is matched regardless of both.
    const std::string headers = "Host: h\r\nAuthorization: Basic dXNlcjpzZWNyZXQ=\r\n"
                                "proxy-authorization : Basic cHJveHk6cHc=\r\nX-Last: 1\r\n";
    values["mHeaders"] = headers;
    const std::string notice =
        "The Authorization lines of \"Post headers\" were not saved: they are secrets, "
        "not kept in clear. They stay in the field until the window closes.";
    {
        auto form = startWindow();
        saveFrom(*form, values);
        EXPECT_EQ(form->statusText(), "Saved the configuration. " + notice);
        EXPECT_EQ(fieldText(*form, "mHeaders"), headers);
        // Answers the prompt for the profile's name with "stage", so no dialog opens. The prompt
        // is restored at the end of this block.
        const ScopedOverride<
            std::function<std::optional<std::string>(const std::string&, const std::string&)>>
            naming(TfrmMain::textInputBox, [](const std::string&, const std::string&) { return "stage"; });
        form->ProfileNewClick();
        EXPECT_EQ(form->statusText(), "Profile 'stage' made from the fields. " + notice);
    }
    EXPECT_TRUE(Errors.empty());
    // The -wal file beside the store is searched as well, because freshly written data can be
    // there before it reaches the main file. A file that does not exist counts as empty.
    for (const std::filesystem::path& file : {Sandbox.userStore(), Sandbox.userStore().concat("-wal")}) {
        const std::string stored = std::filesystem::exists(file) ? readFileBytes(file) : std::string();
        for (const char* secret : {"dXNlcjpzZWNyZXQ=", "cHJveHk6cHc=", "Authorization"})
            EXPECT_EQ(stored.find(secret), std::string::npos) << file << ": " << secret;
    }
    // Exactly the two secret lines are missing; the lines around them keep their order and their
    // line ends. The same is expected of the profile.
    EXPECT_EQ(fieldText(*startWindow(), "mHeaders"), "Host: h\r\nX-Last: 1\r\n");
    EXPECT_EQ(loadProfile("stage").values.at("mHeaders"), "Host: h\r\nX-Last: 1\r\n");
}

TEST_F(WindowSettings, AFieldSavedEmptyComesBackWithItsDefault) {
    std::map<std::string, std::string> values = userValues();
    // One single-line and one multi-line field are saved empty, as the two kinds of control are
    // read in different ways.
    values["ePhoneNumber"] = "";
    values["mHeaders"] = "";
    saveFrom(*startWindow(), values);

    auto next = startWindow();
    EXPECT_EQ(fieldText(*next, "ePhoneNumber"), Defaults["ePhoneNumber"]);
    EXPECT_EQ(fieldText(*next, "mHeaders"), Defaults["mHeaders"]);
    // A saved value that does come back shows that the defaults above are due to the empty values
    // and not to a failed load.
    EXPECT_EQ(fieldText(*next, "eSuffix"), "77");
}

TEST_F(WindowSettings, APlainPasswordFromAnEarlierSaveIsShownAndSavedProtected) {
    // The text has 9 characters; the length of 10 takes in the terminating zero that a REG_SZ
    // value carries.
    writeStored("ePartnerKey", REG_SZ, std::string("plain old", 10));
    auto form = startWindow();
    EXPECT_EQ(fieldText(*form, "ePartnerKey"), "plain old");
    // Saved without touching the field, so the change from text to binary comes from Save alone.
    // The last check reads the protected form back.
    form->bSave->click();
    EXPECT_TRUE(Errors.empty());
    EXPECT_EQ(storedType("ePartnerKey"), REG_BINARY);
    EXPECT_EQ(fieldText(*startWindow(), "ePartnerKey"), "plain old");
}

TEST_F(WindowSettings, AValueOfAnotherTypeStopsLoadingThereAndTheWindowStillWorks) {
    saveFrom(*startWindow(), userValues());
    // Four bytes, the size of a DWORD, so only the type is wrong and not the length.
    writeStored("eSender", REG_DWORD, std::string("\x05\0\0\0", 4));

    auto form = startWindow();
    EXPECT_EQ(Errors, std::vector<std::string>{"Invalid data type for 'eSender'"});
    const std::map<std::string, std::string> saved = userValues();
    // Loading goes in the order of kFields. ePartnerName, ePartnerKey and eReceiver come before
    // eSender and show their saved values; from eSender on, the flag stays set and the defaults
    // are expected.
    bool stopped = false;
    for (const auto& name : kFields) {
        stopped = stopped || name == "eSender";
        EXPECT_EQ(fieldText(*form, name), stopped ? Defaults[name] : saved.at(name)) << name;
    }

    // Saving from that window writes text again and the next start is clean.
    Errors.clear();
    // Replaces the DWORD with what the field shows, its default, so the next start finds a value
    // of the right type.
    form->bSave->click();
    EXPECT_TRUE(Errors.empty());
    auto next = startWindow();
    EXPECT_TRUE(Errors.empty());
    EXPECT_EQ(fieldText(*next, "eSender"), Defaults["eSender"]);
}

TEST_F(WindowSettings, ADamagedStoreIsReportedAtStartAndSaveAsksBeforeSettingItAside) {
    // Besides the shared kinds of damage there is one that discards the file's content and puts
    // other text in its place.
    std::vector<StoreDamage> damages = storeDamages();
    damages.push_back({"not a database", [](std::string) {
                           return std::string("not a settings store\n");
                       }});
    const std::string damaged = "the settings store " + Sandbox.userStore().string() +
                                " is damaged or is not a settings store of this program";
    for (const StoreDamage& damage : damages) {
        SCOPED_TRACE(damage.Label);
        // Each round starts without the store that the round before it left behind.
        std::filesystem::remove_all(Sandbox.root() / "config");
        Errors.clear();
        Questions.clear();
        // A good store has to exist first, so that there is something to damage and values that
        // could be lost.
        saveFrom(*startWindow(), userValues());
        damageStore(Sandbox.userStore(), damage);
        // Kept to show later that a No leaves the damaged file alone and that a Yes sets aside the
        // very same bytes.
        const std::string spoiled = readFileBytes(Sandbox.userStore());

        auto form = startWindow();
        EXPECT_EQ(Errors, std::vector<std::string>{"The stored settings could not be read: " + damaged +
                                                   ". Those fields show their defaults, and Save will ask "
                                                   "before it writes over the stored values."});
        EXPECT_EQ(fieldTexts(*form), Defaults);

        Answer = false;
        form->bSave->click();
        // Stops the test if nothing was asked, because Questions[0] is read next.
        ASSERT_EQ(Questions.size(), 1u);
        EXPECT_EQ(Questions[0],
                  "The stored settings could not be read when the window opened: " + damaged +
                      ". Saving now writes over the stored values of ePartnerName, ePartnerKey, "
                      "eReceiver, eSender, eConfirm, ePhoneNumber, eSuffix, mHeaders, ePhoneTo "
                      "with what the window shows. Save anyway?");
        EXPECT_EQ(readFileBytes(Sandbox.userStore()), spoiled) << "No leaves the file as it was";

        Answer = true;
        // Yes moves the damaged file aside and writes a new store. Errors stays at the one message
        // from the start, so the save itself reported nothing.
        saveFrom(*form, userValues());
        EXPECT_EQ(Errors.size(), 1u);
        const std::string status =
            form->findChild<QLabel*>(QStringLiteral("StatusPanel"))->text().toLocal8Bit().toStdString();
        const std::string kept = Sandbox.userStore().string() + ".damaged-";
        ASSERT_NE(status.find("The damaged settings store was kept as " + kept), std::string::npos) << status;
        // The full name of the kept file is not known in advance, so it is cut out of the status
        // text: from the start of the path up to the first semicolon.
        const std::string keptAs = status.substr(status.find(kept), status.find(';') - status.find(kept));
        EXPECT_EQ(readFileBytes(keptAs), spoiled);
        // The new store reads back completely and without another error.
        EXPECT_EQ(fieldTexts(*startWindow()), userValues());
        EXPECT_EQ(Errors.size(), 1u);
    }
}

TEST_F(WindowSettings, AStoredPasswordWhoseKeyIsGoneIsNeverSavedOverUnasked) {
    saveFrom(*startWindow(), userValues());
    ASSERT_TRUE(Errors.empty());
    // The only copy of the key once the file is removed; each round writes it back to show that
    // the stored password was not harmed.
    const std::string ourKey = readFileBytes(Sandbox.keyFile());
    struct Case {
        const char* Label;
        std::string Key; // empty: moved away
        const char* Why;
    };
    // The replacement has the length of the real key, so it cannot be told apart by its size and
    // is found out only when decryption fails.
    const std::vector<Case> cases = {
        {"key file moved away", "", " is missing)"},
        {"key file replaced", std::string(ourKey.size(), 'k'),
         " holds another key, or the stored value is damaged)"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.Label);
        Errors.clear();
        Questions.clear();
        // Removed in both cases; the second then puts a different key in its place.
        std::filesystem::remove(Sandbox.keyFile());
        if (!row.Key.empty())
            writeFileBytes(Sandbox.keyFile(), row.Key);
        const std::string reason =
            "the stored password cannot be decrypted (key file " + Sandbox.keyFile().string() + row.Why;

        auto form = startWindow();
        EXPECT_EQ(Errors, std::vector<std::string>{"The stored password could not be read: " + reason +
                                                   ". The password field is empty, and Save will ask before "
                                                   "it writes over the stored password."});
        std::map<std::string, std::string> expected = userValues();
        // A password that cannot be read leaves its field empty and not on its default, while the
        // other fields still load.
        expected["ePartnerKey"].clear();
        EXPECT_EQ(fieldTexts(*form), expected) << "the other values are read";

        Answer = false;
        form->bSave->click();
        // Only ePartnerKey is named, since the other values were read and saving them loses
        // nothing. With a damaged store the question names all the fields.
        EXPECT_EQ(Questions, std::vector<std::string>{
                                 "The stored settings could not be read when the window opened: " + reason +
                                 ". Saving now writes over the stored values of ePartnerKey "
                                 "with what the window shows. Save anyway?"});
        // After the No, the old key must still open the stored password. That would fail if Save
        // had written the empty field over it.
        writeFileBytes(Sandbox.keyFile(), ourKey);
        EXPECT_EQ(fieldTexts(*startWindow()), userValues()) << "with its key back, the password is there";
    }

    // Yes writes what the field shows, under the key there is now.
    std::filesystem::remove(Sandbox.keyFile());
    Errors.clear();
    auto form = startWindow();
    // The missing key is reported once at this start; the later checks for a size of 1 show that
    // neither the save nor the next start adds an error.
    ASSERT_EQ(Errors.size(), 1u);
    Answer = true;
    setFieldText(*form, "ePartnerKey", "a new one");
    form->bSave->click();
    EXPECT_EQ(Errors.size(), 1u);
    std::map<std::string, std::string> expected = userValues();
    expected["ePartnerKey"] = "a new one";
    EXPECT_EQ(fieldTexts(*startWindow()), expected);
    EXPECT_EQ(Errors.size(), 1u);
}

TEST_F(WindowSettings, SaveWritesEveryValueItCanAndNamesTheOneItCouldNot) {
    // A file where the per-user data folder should be: no key folder can be made, not even by root.
    writeFileBytes(Sandbox.root() / "data", "not a folder");
    const std::map<std::string, std::string> values = userValues();
    saveFrom(*startWindow(), values);
    // One failed value does not end the save: a single message names the field with its cause and
    // says that the others were written.
    EXPECT_EQ(Errors,
              std::vector<std::string>{"Failed to set data for 'ePartnerKey': the per-user key folder " +
                                       (Sandbox.root() / "data/Vantry").string() + " cannot be created: " +
                                       std::strerror(ENOTDIR) + "\nThe other values were saved."});

    Errors.clear();
    auto next = startWindow();
    EXPECT_TRUE(Errors.empty());
    // Nothing was ever stored for the password here, so its field shows the default. A stored
    // password that cannot be decrypted would leave it empty.
    for (const auto& name : kFields)
        EXPECT_EQ(fieldText(*next, name), name == "ePartnerKey" ? Defaults[name] : values.at(name)) << name;
}

TEST_F(WindowSettings, ALockedStoreAtStartIsReportedAndSaveAsksBeforeWritingOverIt) {
    saveFrom(*startWindow(), userValues());
    ASSERT_TRUE(Errors.empty());

    // Declared outside the block, so the same window goes on after the lock is released. What it
    // remembers about its failed load is the point of the later steps.
    std::unique_ptr<TfrmMain> form;
    {
        TStoreLockHolder otherProgram(Sandbox.userStore());
        // Without a lock actually held, the start would succeed and the checks below would mean
        // nothing.
        ASSERT_TRUE(otherProgram.holding());
        const auto started = std::chrono::steady_clock::now();
        form = startWindow();
        // Bounded for the whole load: far below the store's own wait of 10 s, let alone nine of them.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
        ASSERT_EQ(Errors.size(), 1u);
        EXPECT_EQ(Errors[0], "The stored settings could not be read: the settings store " +
                                 Sandbox.userStore().string() +
                                 " is locked by another program. Those fields show their defaults, and Save "
                                 "will ask before it writes over the stored values.");
        EXPECT_EQ(fieldTexts(*form), Defaults);

        // Answer is still No: one question is asked, no write is tried, and Errors stays at 1.
        form->bSave->click();
        ASSERT_EQ(Questions.size(), 1u);
        EXPECT_EQ(Questions[0],
                  "The stored settings could not be read when the window opened: the settings "
                  "store " +
                      Sandbox.userStore().string() +
                      " is locked by another program. Saving now writes over the stored values "
                      "of ePartnerName, ePartnerKey, eReceiver, eSender, eConfirm, ePhoneNumber, "
                      "eSuffix, mHeaders, ePhoneTo with what the window shows. Save anyway?");
        EXPECT_EQ(Errors.size(), 1u) << "No means nothing is tried";

        // Yes while the store is still locked: the write is tried, and its failures are gathered
        // into one further message, which brings Errors to 2.
        Answer = true;
        form->bSave->click();
        ASSERT_EQ(Errors.size(), 2u);
        // Each field must be named with the lock as its cause, so the save did not stop at the
        // first failure.
        for (const auto& name : kFields)
            EXPECT_NE(Errors[1].find("Failed to set data for '" + name + "': the settings store " +
                                     Sandbox.userStore().string() + " is locked by another program"),
                      std::string::npos)
                << name;
    }

    // The lock is gone, but this window still has not read the stored values, so it asks again.
    // The total is 3: a No and a Yes under the lock, and this No.
    Answer = false;
    form->bSave->click();
    EXPECT_EQ(Questions.size(), 3u);
    // Neither the refused saves nor the failed one changed the store.
    EXPECT_EQ(fieldTexts(*startWindow()), userValues());

    Answer = true;
    // The fourth question is answered with Yes, and the defaults shown in this window replace the
    // stored values.
    form->bSave->click();
    EXPECT_EQ(Questions.size(), 4u);
    EXPECT_EQ(fieldTexts(*startWindow()), Defaults);
    form->bSave->click();
    EXPECT_EQ(Questions.size(), 4u) << "once written, the values are the window's own";
    EXPECT_EQ(Errors.size(), 2u);
}

} // namespace
