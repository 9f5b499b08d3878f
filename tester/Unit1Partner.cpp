#include "tester/Unit1.h"

// The partner actions and the hash calculator.

std::string hmac_sha2(const std::string& key, const std::string& data) {
    (void)key;
    (void)data;
    return {};
}

void TfrmMain::Button2Click() {
    runAction([] {});
}

void TfrmMain::Button1Click() {
    runAction([] {});
}

void TfrmMain::Button3Click() {
    runAction([] {});
}

void TfrmMain::Button4Click() {
    runAction([] {});
}
