#include <gtest/gtest.h>

#include <QCoreApplication>

// The view model posts its results to the application's event loop.
int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
