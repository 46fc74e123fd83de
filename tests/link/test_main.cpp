#include <QCoreApplication>
#include <gtest/gtest.h>

// Channels run event loops on their worker threads; the process needs its
// application object for that.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
