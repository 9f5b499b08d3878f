// Entry of the window tests: the application object exists before any test builds a widget.
#include <gtest/gtest.h>

#include <QApplication>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Vantry tester for Marendo"));
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
