#include "tester/Unit1.h"

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include <QLineEdit>
#include <QPlainTextEdit>

#include "Library/unErrors.h"
#include "Library/unProfiles.h"
#include "Library/unRegistry.h"
#include "Platform/registry.h"

// Keeping the configuration fields between runs.

namespace {

// A store that another program keeps locked may hold up the window this long in all, for the
// whole load or the whole save.
constexpr std::chrono::seconds SettingsLockWait{2};

std::string fieldText(const QWidget* field) {
    if (const auto* memo = qobject_cast<const QPlainTextEdit*>(field))
        return textOf(memo);
    return textOf(qobject_cast<const QLineEdit*>(field));
}

void setFieldText(QWidget* field, const std::string& text) {
    if (auto* memo = qobject_cast<QPlainTextEdit*>(field))
        setTextOf(memo, text);
    else
        setTextOf(qobject_cast<QLineEdit*>(field), text);
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names)
        text += (text.empty() ? "" : ", ") + name;
    return text;
}

} // namespace

QWidget* TfrmMain::storedField(const char* name) const {
    return findChild<QWidget*>(QString::fromLatin1(name));
}

TSettingsTexts TfrmMain::settingsTexts() const {
    TSettingsTexts texts;
    for (const TSettingsValue& value : SettingsValues)
        texts[value.name] = fieldText(storedField(value.name));
    return texts;
}

TSettingsTexts TfrmMain::settingsTextsToStore(std::string& notice) const {
    TSettingsTexts texts = settingsTexts();
    std::string& headers = texts.at("mHeaders");
    notice.clear();
    if (holdsCredentialHeaders(headers)) {
        headers = withoutCredentialHeaders(headers);
        notice = "The Authorization lines of \"Post headers\" were not saved: they are secrets, not kept "
                 "in clear. They stay in the field until the window closes.";
    }
    return texts;
}

void TfrmMain::showSettingsTexts(const TSettingsTexts& texts) {
    for (const TSettingsValue& value : SettingsValues) {
        const auto text = texts.find(value.name);
        setFieldText(storedField(value.name), text == texts.end() ? std::string() : text->second);
    }
}

void TfrmMain::bSaveClick() {
    runAction([this] { saveSettings(); });
}

void TfrmMain::saveSettings() {
    if (!UnreadSettings.empty() &&
        !questionBox("The stored settings could not be read when the window opened: " + UnreadReason +
                     ". Saving now writes over the stored values of " + joined(UnreadSettings) +
                     " with what the window shows. Save anyway?"))
        return;
    // Every value is tried; one that cannot be written does not keep the others from it.
    RegistryWaitLimit wait(SettingsLockWait);
    const std::string setAside = UnreadSettings.empty() ? std::string() : setAsideDamagedStore();
    const TSettingsTexts texts = settingsTexts();
    std::string notice;
    const TSettingsTexts stored = settingsTextsToStore(notice);
    if (!notice.empty())
        progressReport(notice);
    std::string failures;
    if (!ChosenProfile.empty()) {
        try {
            saveProfileValues(ChosenProfile, stored);
        } catch (const std::exception& e) {
            failures = "Profile '" + ChosenProfile + "': " + e.what();
        }
    }
    size_t saved = 0;
    for (const TSettingsValue& value : SettingsValues) {
        const std::string& text = stored.at(value.name);
        try {
            if (value.secret)
                vtSaveProtectedToreg(SettingsKeyPath, value.name, text);
            else
                vtSaveToreg(SettingsKeyPath, value.name, text);
            std::erase(UnreadSettings, value.name);
            ++saved;
        } catch (const ERegistryException& e) {
            failures += std::string(failures.empty() ? "" : "\n") + e.what() +
                        (e.Reason.empty() ? std::string() : ": " + e.Reason);
        }
    }
    if (failures.empty()) {
        // The fields as they are count as saved: what Save leaves out on purpose is no change.
        FieldsAsLoaded = texts;
        rememberChosenProfile();
        std::string report = ChosenProfile.empty()
                                 ? std::string("Saved the configuration.")
                                 : "Saved the configuration to the profile '" + ChosenProfile + "'.";
        for (const std::string& note : {setAside, notice})
            if (!note.empty())
                report += " " + note;
        progressReport(report);
        return;
    }
    if (saved > 0)
        failures += "\nThe other values were saved.";
    throw ERegistryException(failures);
}

std::string TfrmMain::setAsideDamagedStore() {
    // The user said yes to writing over it; the damaged file is still kept, beside the new one.
    const std::string keptAs = vtSetAsideDamagedStore(SettingsKeyPath);
    if (keptAs.empty())
        return {};
    std::string note =
        "The damaged settings store was kept as " + keptAs + "; a new one holds the saved values.";
    progressReport(note);
    return note;
}

void TfrmMain::loadSettings() {
    // Each field's current text is its default; an error leaves it and the later ones as they are.
    RegistryWaitLimit wait(SettingsLockWait);
    UnreadSettings.clear();
    std::string passwordWarning;
    for (size_t index = 0; index < SettingsValues.size(); ++index) {
        const TSettingsValue& field = SettingsValues[index];
        QWidget* control = storedField(field.name);
        const std::string current = fieldText(control);
        try {
            setFieldText(control, field.secret ? vtLoadProtectedFromreg(SettingsKeyPath, field.name, current)
                                               : vtLoadFromreg(SettingsKeyPath, field.name, current));
        } catch (const ERegistryUndecryptable& e) {
            // The other values read; the password is a value that could not be read, not an empty one.
            UnreadSettings.emplace_back(field.name);
            UnreadReason = e.Reason;
            passwordWarning = "The stored password could not be read: " + e.Reason +
                              ". The password field is empty, and Save will ask before it writes over the "
                              "stored password.";
        } catch (const ERegistryUnreadable& e) {
            // What was never read must not be written over unasked.
            for (size_t later = index; later < SettingsValues.size(); ++later)
                UnreadSettings.emplace_back(SettingsValues[later].name);
            UnreadReason = e.Reason;
            const std::string which = index == 0
                                          ? "The stored settings"
                                          : "The stored settings from " + std::string(field.name) + " on";
            throw ERegistryException(which + " could not be read: " + e.Reason +
                                     ". Those fields show their defaults, and Save will ask before it "
                                     "writes over the stored values.");
        }
    }
    if (!passwordWarning.empty())
        throw ERegistryException(passwordWarning);
}
