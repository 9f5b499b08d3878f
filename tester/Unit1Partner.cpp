#include "tester/Unit1.h"

#include <cstring>

#include "Components/Coders/coders.h"
#include "Library/unDate.h"
#include "Library/unStrings.h"
#include "tester/WindowClock.h"

// The partner actions and the hash calculator.

std::function<std::chrono::system_clock::time_point()> windowClock = [] {
    return std::chrono::system_clock::now();
};

namespace {

std::string challengeOf(const std::string& partnerName, const std::string& id) {
    return partnerName + ":" + id;
}

// Raw digest bytes as an edit shows them: one character per byte, up to the first zero byte.
QString rawBytesForEdit(const std::string& bytes) {
    const size_t shown = std::strlen(bytes.c_str());
    return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(shown));
}

} // namespace

std::string hmac_sha2(const std::string& key, const std::string& data) {
    // HMAC_SHA1 takes the message first.
    return EncodeBase64(HMAC_SHA1(data, key));
}

void TfrmMain::Button2Click() {
    runAction([this] {
        setTextOf(eUrl, textOf(eReceiver));
        rbPOST->setChecked(true);
        ADDTOLOG("RECEIVER", textOf(eUrl));

        // The letters are drawn before the clock is read.
        const std::string letters = randomStringL(5);
        const std::string id = std::to_string(unixnow(windowClock())) + letters;
        setTextOf(echallenge, challengeOf(textOf(ePartnerName), id));
        setTextOf(eSecret, textOf(ePartnerKey));

        std::string request = template_;
        const std::string timestamp = now_date(windowClock()) + "T" + now_time(windowClock());
        request = strReplace("$TIMESTAMP", timestamp, request);
        request = strReplace("$ID", id, request);
        request = strReplace("$PARTNERNAME", textOf(ePartnerName), request);
        request = strReplace("$SUFFIX", textOf(eSuffix), request);
        request = strReplace("$MSISDN", textOf(ePhoneTo), request);
        if (rbhash->isChecked()) {
            const std::string challenge = challengeOf(textOf(ePartnerName), id);
            request = strReplace("$PASS", hmac_sha2(textOf(ePartnerKey), challenge), request);
            request = strReplace("$AUTHTYPE", "hash", request);
        } else {
            request = strReplace("$PASS", textOf(ePartnerKey), request);
            request = strReplace("$AUTHTYPE", "basic", request);
        }
        setTextOf(mRequest, request);
    });
}

void TfrmMain::Button1Click() {
    runAction([this] {
        lastid = randomString();
        setTextOf(eUrl, textOf(eSender) + "?session=" + lastid);
        rbGET->setChecked(true);
        ADDTOLOG("SENDER", textOf(eUrl));
        bGo->click();
    });
}

void TfrmMain::Button3Click() {
    runAction([this] {
        setTextOf(eUrl, textOf(eConfirm) + "?session=" + lastid);
        rbGET->setChecked(true);
        ADDTOLOG("CONFIRM", textOf(eUrl));
        bGo->click();
    });
}

void TfrmMain::Button4Click() {
    runAction([this] {
        const std::string data =
            cbBase64Dec->isChecked() ? DecodeBase64(textOf(echallenge)) : textOf(echallenge);
        setTextOf(eResult, hmac_sha2(textOf(eSecret), data));
        if (!cbBase64Encode->isChecked())
            eResult->setText(rawBytesForEdit(DecodeBase64(textOf(eResult))));
    });
}
