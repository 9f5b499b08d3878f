#pragma once

#include <memory>

#include <gtest/gtest.h>

#include <QTest>

#include "tester/Unit1.h"

/// The main window created as the program creates it, shown and active, for tests that type
/// into it or move the keyboard focus.
[[nodiscard]] inline std::unique_ptr<TfrmMain> openActiveWindow() {
    auto form = std::make_unique<TfrmMain>();
    form->FormCreate();
    form->show();
    form->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(form.get()));
    return form;
}
