// DemoStore: the configuration store the service sees in the demo.
//
// Decisions live in the backing store (the SQLite database). The data folder
// and the language are the demo's run-time settings, taken from its options:
// the store answers "Directories/DataPath" and "Locale/Language" from them
// and never writes them, so a command that only reads writes nothing.
//
// It also tells the demo when a key has been written, which is how
// 'request' learns that the answer has been stored.
//
// Thread safety: every operation may be called from any thread.
#ifndef CONSENTRY_DEMO_DEMOSTORE_H
#define CONSENTRY_DEMO_DEMOSTORE_H

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "ConfigurationManager.h"

class DemoStore : public ConfigurationManager {
public:
    DemoStore(ConfigurationManager& decisions, std::map<std::string, std::string> runtimeSettings);

    // 1 for a run-time setting; otherwise the backing store's result.
    int setValue(const std::string& key, const std::string& value, int flags) override;
    int getValue(const std::string& key, std::string& value, int flags) override;

    // How often a write of `key` has succeeded so far.
    unsigned writesOf(const std::string& key);
    // Waits, at most `limit`, until `key` has been written more than
    // `seenBefore` times. True when it was.
    bool waitForWrite(const std::string& key, unsigned seenBefore, std::chrono::milliseconds limit);

private:
    ConfigurationManager& decisions;
    const std::map<std::string, std::string> runtimeSettings;
    std::mutex mutex;
    std::condition_variable written;
    std::map<std::string, unsigned> writeCounts;
};

#endif
