// The demo host through its real binary, as a person or a script uses it:
// the fixture every part of its tests shares.
#ifndef CONSENTRY_TESTS_DEMOFIXTURE_H
#define CONSENTRY_TESTS_DEMOFIXTURE_H

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <sqlite3.h>
#include "HostDoubles.h"
#include "ProcessRunner.h"
#include "TempDirectory.h"

#include "consentry/engine/ConsentReceipts.h"
#include "consentry/sqlitestore/SqliteConfigurationManager.h"

namespace demo_tests {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_host::filesIn;
using testing_host::ProcessResult;
using testing_host::readFile;
using testing_host::runProcess;
using testing_host::TempDirectory;

// Exit statuses the tests expect from the demo. The enum is unscoped so that they compare directly
// with the int in a ProcessResult.
enum { Decided = 0, Undecided = 1, UsageError = 2, Failure = 3 };

// GoogleTest builds a new fixture for each test, so a store is shared by the runs within one test
// but not between tests.
class DemoTest : public ::testing::Test {
protected:
    // Takes the arguments by value because it prepends to them; `input` is the text given to the
    // process to read.
    ProcessResult demo(std::vector<std::string> arguments, const std::string& input = std::string())
    {
        // Options go before the command: {"get", "Camera"} becomes --config <home>decisions.db get
        // Camera.
        arguments.insert(arguments.begin(), {"--config", config()});
        return runProcess(CONSENTRY_DEMO_PATH, arguments, input, {"LANG=C"});
    }
    // Joined without a separator, so this relies on path() ending in a slash. Only the name is
    // made here, not the store.
    std::string config() const { return home.path() + "decisions.db"; }

    // A data folder holding an English consent text for each name.
    std::string texts(const std::vector<std::string>& names) const
    {
        // "Camera" yields texts/locale/en/Camera.msg, asking "May we use Camera?"; tests add other
        // languages beside en.
        for (const std::string& name : names) {
            home.write("texts/locale/en/" + name + ".msg", "May we use " + name + "?\n");
        }
        return home.path() + "texts/";
    }

    std::string listed() { return demo({"list"}).standardOutput; }

    TempDirectory home;
};

}  // namespace demo_tests

#endif
