// IniConfigurationManager: a configuration store kept in an INI file.
//
// Keys such as "Policies/UsageStatistics" map onto the file's groups
// ([Policies] UsageStatistics=...). Values are 8-bit strings taken as UTF-8.
// A write is on disk before setValue() returns 0; QSettings writes through a
// temporary file that is renamed over the old one, so a process killed
// mid-write leaves the old file or the new one, never a torn one.
//
// Thread safety: every operation may be called from any thread.
#ifndef CONSENTRY_DEMO_INICONFIGURATIONMANAGER_H
#define CONSENTRY_DEMO_INICONFIGURATIONMANAGER_H

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <QSettings>

#include "ConfigurationManager.h"

class IniConfigurationManager : public ConfigurationManager {
public:
    explicit IniConfigurationManager(const std::string& filePath);

    // 0 when the value is on disk; 1 when the file could not be written.
    int setValue(const std::string& key, const std::string& value, int flags) override;
    // 1 for a key the file does not hold.
    int getValue(const std::string& key, std::string& value, int flags) override;

    // 0 when the key is gone from the file (or was never there).
    int removeValue(const std::string& key);
    // The keys of one group with their values, in key order.
    std::map<std::string, std::string> group(const std::string& name);

    // How often setValue() has been called for `key` so far.
    unsigned writesOf(const std::string& key);
    // Waits, at most `limit`, until setValue() has been called for `key`
    // more than `seenBefore` times. True when it was.
    bool waitForWrite(const std::string& key, unsigned seenBefore, std::chrono::milliseconds limit);

    const std::string& filePath() const { return path; }

private:
    int syncLocked();

    const std::string path;
    std::mutex mutex;
    std::condition_variable written;
    std::map<std::string, unsigned> writeCounts;
    std::unique_ptr<QSettings> settings;
};

#endif
