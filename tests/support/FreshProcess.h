// For the executables that each hold one scenario needing a process in which
// nothing has created the service yet: run a second time in the same process
// (--gtest_repeat), the scenario fails at once and says why, instead of
// testing a service that already exists or waiting for what cannot come.
#ifndef CONSENTRY_TESTS_FRESHPROCESS_H
#define CONSENTRY_TESTS_FRESHPROCESS_H

#include <gtest/gtest.h>

namespace testing_host {

inline ::testing::AssertionResult inAFreshProcess()
{
    static int runs = 0;
    if (++runs == 1) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "this scenario needs a process in which nothing has created the service; it runs once per "
              "process (not under --gtest_repeat)";
}

}  // namespace testing_host

#endif
