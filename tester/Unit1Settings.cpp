#include "tester/Unit1.h"

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include <QLineEdit>
#include <QPlainTextEdit>

#include "Library/unErrors.h"
#include "Library/unRegistry.h"
#include "Platform/registry.h"

// Keeping the configuration fields between runs.

namespace {

// The key that holds the nine configuration values.
const std::string regroot = "HKEY_CURRENT_USER\\Software\\Vantry\\MarendoTester";

// A store that another program keeps locked may hold up the window this long in all, for the
// whole load or the whole save.
constexpr std::chrono::seconds SettingsLockWait{2};

struct TStoredField {
    const char* Name;
    bool Protected;
};

// The nine values in the order they are saved and loaded; each is named after its control.
constexpr std::array<TStoredField, 9> StoredFields = {{
    {"ePartnerName", false},
    {"ePartnerKey", true},
    {"eReceiver", false},
    {"eSender", false},
    {"eConfirm", false},
    {"ePhoneNumber", false},
    {"eSuffix", false},
    {"mHeaders", false},
    {"ePhoneTo", false},
}};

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

void TfrmMain::bSaveClick() {
    runAction([this] { saveSettings(); });
}

void TfrmMain::saveSettings() {
    if (!UnreadSettings.empty() &&
        !questionBox("The stored settings could not be read when the window opened (" + UnreadReason +
                     "). Saving now writes over the stored values of " + joined(UnreadSettings) +
                     " with what the window shows. Save anyway?"))
        return;
    // Every value is tried; one that cannot be written does not keep the others from it.
    RegistryWaitLimit wait(SettingsLockWait);
    std::string failures;
    size_t saved = 0;
    for (const TStoredField& field : StoredFields) {
        const std::string text = fieldText(storedField(field.Name));
        try {
            if (field.Protected)
                vtSaveProtectedToreg(regroot, field.Name, text);
            else
                vtSaveToreg(regroot, field.Name, text);
            std::erase(UnreadSettings, field.Name);
            ++saved;
        } catch (const ERegistryException& e) {
            failures += std::string(failures.empty() ? "" : "\n") + e.what() +
                        (e.Reason.empty() ? std::string() : ": " + e.Reason);
        }
    }
    if (failures.empty())
        return;
    if (saved > 0)
        failures += "\nThe other values were saved.";
    throw ERegistryException(failures);
}

void TfrmMain::loadSettings() {
    // Each field's current text is its default; an error leaves it and the later ones as they are.
    RegistryWaitLimit wait(SettingsLockWait);
    for (size_t index = 0; index < StoredFields.size(); ++index) {
        const TStoredField& field = StoredFields[index];
        QWidget* control = storedField(field.Name);
        const std::string current = fieldText(control);
        try {
            setFieldText(control, field.Protected ? vtLoadProtectedFromreg(regroot, field.Name, current)
                                                  : vtLoadFromreg(regroot, field.Name, current));
        } catch (const ERegistryUnreadable& e) {
            // What was never read must not be written over unasked.
            UnreadSettings.clear();
            for (size_t later = index; later < StoredFields.size(); ++later)
                UnreadSettings.emplace_back(StoredFields[later].Name);
            UnreadReason = e.Reason;
            const std::string which = index == 0
                                          ? "The stored settings"
                                          : "The stored settings from " + std::string(field.Name) + " on";
            throw ERegistryException(which + " could not be read: " + e.Reason +
                                     ". Those fields show their defaults, and Save will ask before it "
                                     "writes over the stored values.");
        }
    }
}
