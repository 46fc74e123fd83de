#include "FileIo.h"

#include <gtest/gtest.h>

// A command's inputs are those of its process. Where many cases share one
// process (the sanitizer build's shards), a file a case read and deleted
// would still count as an input, and a new file given its inode by a later
// case would be refused as one: every case starts with none.
namespace {

class FreshInputs : public ::testing::EmptyTestEventListener
{
    void OnTestStart(const ::testing::TestInfo&) override { forgetInputs(); }
};

const bool registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshInputs);
    return true;
}();

} // namespace
