/*
 * Runs the partner buttons and the hash calculator on the window's own fields. Composing fills
 * "Post data" and leaves the sending to Start, while download and confirm put a session address in
 * the address field and press Start themselves. Both share lastid: a download draws a new one and
 * a confirmation repeats it, so the download has to come first.
 */
#include "tester/Unit1.h"

#include <cstring>

#include "Components/Coders/coders.h"
#include "Library/unStrings.h"
#include "tester/WindowClock.h"

// The partner actions and the hash calculator.

std::function<std::chrono::system_clock::time_point()> windowClock = [] {
    return std::chrono::system_clock::now();
};

namespace {

// Raw digest bytes as an edit shows them: one character per byte, up to the first zero byte.
QString rawBytesForEdit(const std::string& bytes) {
    // The bytes 41 00 42 show as "A". Without a zero byte the count stops at the string's own
    // terminator, and Latin-1 gives each byte exactly one character.
    const size_t shown = std::strlen(bytes.c_str());
    return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(shown));
}

} // namespace

void TfrmMain::Button2Click() {
    runAction([this] {
        // Filled by position, so the order here must follow the members of TMessageFields.
        const TMessageFields fields{textOf(ePartnerName), textOf(ePartnerKey), textOf(eSuffix),
                                    textOf(ePhoneTo), rbhash->isChecked()};
        composeMessageTo(textOf(eReceiver), fields);
    });
}

void TfrmMain::composeMessageTo(const std::string& url, const TMessageFields& fields) {
    setTextOf(eUrl, url);
    rbPOST->setChecked(true);
    ADDTOLOG("RECEIVER", maskedAddress(textOf(eUrl)));

    const TComposedMessage composed = composeMessage(fields, windowClock(), randomStringL, template_);
    // Challenge and key also go to the hash calculator's inputs, where Button4Click can work on
    // the same values.
    setTextOf(echallenge, composed.challenge);
    setTextOf(eSecret, fields.partnerKey);
    setTextOf(mRequest, composed.message);
    ComposedId = composed.id;
    progressReport("Composed the message " + composed.id + " in \"Post data\" for " + maskedAddress(url) +
                   ": Start sends it.");
}

void TfrmMain::sendSessionRequest(const char* title, const char* action, const std::string& address) {
    setTextOf(eUrl, address);
    rbGET->setChecked(true);
    ADDTOLOG(title, maskedAddress(textOf(eUrl)));
    // Set before the click because click() runs the directly connected handlers before it returns;
    // the two values hold for this one request only.
    NextAction = action;
    NextSessionId = lastid;
    bGo->click();
    NextAction.clear(); // also when Start was disabled and did not run
    NextSessionId.clear();
}

void TfrmMain::Button1Click() {
    runAction([this] {
        // Drawn before the address is built, and kept so that Button3Click can name the same
        // session.
        lastid = randomString();
        sendSessionRequest("SENDER", "download", textOf(eSender) + "?session=" + lastid);
    });
}

void TfrmMain::Button3Click() {
    runAction([this] { sendSessionRequest("CONFIRM", "confirm", textOf(eConfirm) + "?session=" + lastid); });
}

void TfrmMain::Button4Click() {
    runAction([this] {
        const std::string data =
            cbBase64Dec->isChecked() ? DecodeBase64(textOf(echallenge)) : textOf(echallenge);
        setTextOf(eResult, hmac_sha2(textOf(eSecret), data));
        // The result field holds Base64 at this point; it is read back and decoded when the raw
        // bytes are wanted instead.
        if (!cbBase64Encode->isChecked())
            eResult->setText(rawBytesForEdit(DecodeBase64(textOf(eResult))));
    });
}
