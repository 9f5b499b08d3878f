#include "tester/Unit1.h"

// Keeping the configuration fields between runs.

void TfrmMain::bSaveClick() {
    runAction([] {});
}

void TfrmMain::loadSettings() {}
