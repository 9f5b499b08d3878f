#include "tester/Unit1.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include "Platform/registry.h"
#include "ScopedWindowOverride.h"
#include "SettingsSandbox.h"

namespace {

const char* const kSubKey = "Software\\Vantry\\MarendoTester";

// The nine configuration fields in the order they are saved and loaded.
const std::vector<std::string> kFields = {"ePartnerName", "ePartnerKey", "eReceiver", "eSender", "eConfirm",
                                          "ePhoneNumber", "eSuffix",     "mHeaders",  "ePhoneTo"};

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

DWORD storedType(const std::string& name) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kSubKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return REG_NONE;
    DWORD type = REG_NONE;
    DWORD size = 0;
    if (RegQueryValueExA(key, name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
        type = REG_NONE;
    (void)RegCloseKey(key);
    return type;
}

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
    WindowSettings() {
        TfrmMain untouched;
        Defaults = fieldTexts(untouched);
        DefaultUrl = textOf(untouched.eUrl);
    }

    std::unique_ptr<TfrmMain> startWindow() {
        auto form = std::make_unique<TfrmMain>();
        form->FormCreate();
        return form;
    }

    void saveFrom(TfrmMain& form, const std::map<std::string, std::string>& values) {
        for (const auto& [name, text] : values)
            setFieldText(form, name, text);
        form.bSave->click();
    }

    SettingsSandbox Sandbox;
    std::vector<std::string> Errors;
    ScopedErrorBox ErrorBox{[this](const std::string& message) {
        Errors.push_back(message);
    }};
    std::map<std::string, std::string> Defaults;
    std::string DefaultUrl;
};

TEST_F(WindowSettings, SavedFieldsAreThereAtTheNextStart) {
    {
        auto first = startWindow();
        EXPECT_EQ(fieldTexts(*first), Defaults);
        setTextOf(first->eUrl, "http://127.0.0.1:1/not-kept");
        saveFrom(*first, userValues());
    }
    EXPECT_TRUE(Errors.empty());
    EXPECT_EQ(storedType("ePartnerKey"), REG_BINARY);
    EXPECT_EQ(storedType("mHeaders"), REG_SZ);

    auto next = startWindow();
    EXPECT_EQ(fieldTexts(*next), userValues());
    EXPECT_EQ(textOf(next->eUrl), DefaultUrl);
    EXPECT_TRUE(Errors.empty());
}

TEST_F(WindowSettings, AFieldSavedEmptyComesBackWithItsDefault) {
    std::map<std::string, std::string> values = userValues();
    values["ePhoneNumber"] = "";
    values["mHeaders"] = "";
    saveFrom(*startWindow(), values);

    auto next = startWindow();
    EXPECT_EQ(fieldText(*next, "ePhoneNumber"), Defaults["ePhoneNumber"]);
    EXPECT_EQ(fieldText(*next, "mHeaders"), Defaults["mHeaders"]);
    EXPECT_EQ(fieldText(*next, "eSuffix"), "77");
}

TEST_F(WindowSettings, APlainPasswordFromAnEarlierSaveIsShownAndSavedProtected) {
    writeStored("ePartnerKey", REG_SZ, std::string("plain old", 10));
    auto form = startWindow();
    EXPECT_EQ(fieldText(*form, "ePartnerKey"), "plain old");
    form->bSave->click();
    EXPECT_TRUE(Errors.empty());
    EXPECT_EQ(storedType("ePartnerKey"), REG_BINARY);
    EXPECT_EQ(fieldText(*startWindow(), "ePartnerKey"), "plain old");
}

TEST_F(WindowSettings, AValueOfAnotherTypeStopsLoadingThereAndTheWindowStillWorks) {
    saveFrom(*startWindow(), userValues());
    writeStored("eSender", REG_DWORD, std::string("\x05\0\0\0", 4));

    auto form = startWindow();
    EXPECT_EQ(Errors, std::vector<std::string>{"Invalid data type for 'eSender'"});
    const std::map<std::string, std::string> saved = userValues();
    bool stopped = false;
    for (const auto& name : kFields) {
        stopped = stopped || name == "eSender";
        EXPECT_EQ(fieldText(*form, name), stopped ? Defaults[name] : saved.at(name)) << name;
    }

    // Saving from that window writes text again and the next start is clean.
    Errors.clear();
    form->bSave->click();
    EXPECT_TRUE(Errors.empty());
    auto next = startWindow();
    EXPECT_TRUE(Errors.empty());
    EXPECT_EQ(fieldText(*next, "eSender"), Defaults["eSender"]);
}

TEST_F(WindowSettings, AStoreThatIsNotADatabaseGivesDefaultsAndSaveSaysSo) {
    const std::string foreign = "not a settings store, keep me\n";
    writeFileBytes(Sandbox.userStore(), foreign);

    auto form = startWindow();
    EXPECT_TRUE(Errors.empty());
    EXPECT_EQ(fieldTexts(*form), Defaults);
    saveFrom(*form, userValues());
    EXPECT_EQ(Errors, std::vector<std::string>{"Failed to set data for 'ePartnerName'"});
    EXPECT_EQ(readFileBytes(Sandbox.userStore()), foreign);
}

} // namespace
