// Compiled into every test executable: each test, and every program it
// starts, runs with a runtime folder and a configuration folder of the
// suite's own and sends nothing to the system journal. The stores the tests
// open for writing list themselves in the per-user registry, which must not
// be the developer's; Qt makes its runtime files in the runtime folder.
// (Set here, not as the tests' ENVIRONMENT property: discovered tests keep
// only the first entry of that list.)
#include <cstdlib>

namespace {

const bool suiteEnvironment = [] {
    setenv("XDG_RUNTIME_DIR", CONSENTRY_TEST_RUNTIME, 1);
    setenv("XDG_CONFIG_HOME", CONSENTRY_TEST_CONFIG, 1);
    setenv("CONSENTRY_JOURNAL", "off", 1);
    return true;
}();

}  // namespace
