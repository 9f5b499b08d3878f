#include "tester/Unit1.h"

#include <string>

#include "Library/unRegistry.h"

// Keeping the configuration fields between runs.

namespace {

// The key that holds the nine configuration values.
const std::string regroot = "HKEY_CURRENT_USER\\Software\\Vantry\\MarendoTester";

} // namespace

void TfrmMain::bSaveClick() {
    // A failing write ends the save there; the values after it are not written.
    runAction([this] {
        vtSaveToreg(regroot, "ePartnerName", textOf(ePartnerName));
        vtSaveProtectedToreg(regroot, "ePartnerKey", textOf(ePartnerKey));
        vtSaveToreg(regroot, "eReceiver", textOf(eReceiver));
        vtSaveToreg(regroot, "eSender", textOf(eSender));
        vtSaveToreg(regroot, "eConfirm", textOf(eConfirm));
        vtSaveToreg(regroot, "ePhoneNumber", textOf(ePhoneNumber));
        vtSaveToreg(regroot, "eSuffix", textOf(eSuffix));
        vtSaveToreg(regroot, "mHeaders", textOf(mHeaders));
        vtSaveToreg(regroot, "ePhoneTo", textOf(ePhoneTo));
    });
}

void TfrmMain::loadSettings() {
    // Each field's current text is its default; an error leaves it and the later ones as they are.
    setTextOf(ePartnerName, vtLoadFromreg(regroot, "ePartnerName", textOf(ePartnerName)));
    setTextOf(ePartnerKey, vtLoadProtectedFromreg(regroot, "ePartnerKey", textOf(ePartnerKey)));
    setTextOf(eReceiver, vtLoadFromreg(regroot, "eReceiver", textOf(eReceiver)));
    setTextOf(eSender, vtLoadFromreg(regroot, "eSender", textOf(eSender)));
    setTextOf(eConfirm, vtLoadFromreg(regroot, "eConfirm", textOf(eConfirm)));
    setTextOf(ePhoneNumber, vtLoadFromreg(regroot, "ePhoneNumber", textOf(ePhoneNumber)));
    setTextOf(eSuffix, vtLoadFromreg(regroot, "eSuffix", textOf(eSuffix)));
    setTextOf(mHeaders, vtLoadFromreg(regroot, "mHeaders", textOf(mHeaders)));
    setTextOf(ePhoneTo, vtLoadFromreg(regroot, "ePhoneTo", textOf(ePhoneTo)));
}
