// Host-specific helpers, so that tests needing another process or another opener of a file
// read the same on POSIX and on Win32.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "support/test_support.h"

namespace testing_support {

// Holds a file open for reading as another program would: it may be read (so copied) by
// others, but not deleted or renamed while held.
class SharedReader : NotCopyable {
public:
    explicit SharedReader(const std::string& name);
    ~SharedReader();
    bool Holding() const { return held_; }

private:
    intptr_t handle_ = -1;
    bool held_ = false;
};

// Runs probe in another process, in the current folder, and returns what it returned. On
// POSIX the process is a fork; on Win32 the test program runs again for the current test
// only, and the test's probe runs there in place of the test.
bool InAnotherProcess(const std::function<bool()>& probe);

// Death tests whose statement works with the test's files: on POSIX the statement runs in a
// fork, in the test's folder; on Win32 the test program runs again and its fixture makes a
// folder of its own. Hold a DeathTestFolder around EXPECT_EXIT/EXPECT_DEATH and call
// EnterDeathTestFolder() first in the statement: both hosts then work in the test's folder.
class DeathTestFolder : NotCopyable {
public:
    DeathTestFolder();
    ~DeathTestFolder();
};
void EnterDeathTestFolder();

}  // namespace testing_support
