// Compiled into every test executable: each test, and every program it
// starts, runs with a runtime folder of the suite's own, a configuration
// folder of its own process, and sends nothing to the system journal. The
// stores the tests open for writing list themselves in the per-user
// registry, which must be neither the developer's nor another test's (whose
// removed stores would be pruned, and said so, in the middle of this one);
// Qt makes its runtime files in the runtime folder.
// (Set here, not as the tests' ENVIRONMENT property: discovered tests keep
// only the first entry of that list.)
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

// Named by the process id, which a later process may be given again: what
// an earlier one left there (a registry listing stores long gone) is not
// this one's, and goes.
const pid_t suiteProcess = getpid();
const std::string configFolder = std::string(CONSENTRY_TEST_CONFIG) + "/" + std::to_string(suiteProcess);

void removeConfigFolder()
{
    // A child forked from this process leaves it to the process.
    if (getpid() != suiteProcess) {
        return;
    }
    std::error_code ignored;
    std::filesystem::remove_all(configFolder, ignored);
}

const bool suiteEnvironment = [] {
    removeConfigFolder();
    std::atexit(removeConfigFolder);
    setenv("XDG_RUNTIME_DIR", CONSENTRY_TEST_RUNTIME, 1);
    setenv("XDG_CONFIG_HOME", configFolder.c_str(), 1);
    setenv("CONSENTRY_JOURNAL", "off", 1);
    // A standing preference of the developer's would answer the tests' questions.
    unsetenv("DO_NOT_TRACK");
    return true;
}();

}  // namespace
