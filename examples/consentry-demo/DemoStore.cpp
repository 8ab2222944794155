/*
 * Splits reads and writes between a fixed map of settings and the backing store, and counts the
 * successful writes of each key. A caller takes writesOf() before it triggers a write and passes
 * that count to waitForWrite(), so a write that lands between the two calls is not missed.
 */
#include "DemoStore.h"

DemoStore::DemoStore(ConfigurationManager& theDecisions, std::map<std::string, std::string> theRuntimeSettings)
    : decisions(theDecisions), runtimeSettings(std::move(theRuntimeSettings))
{
}

int DemoStore::setValue(const std::string& key, const std::string& value, int flags)
{
    // The settings never change after construction, so they are read without the mutex.
    if (runtimeSettings.count(key) != 0) {
        return 1;
    }
    const int result = decisions.setValue(key, value, flags);
    // Counted only once the backing store has reported success, so a waiter wakes after the write,
    // not before it.
    if (result == 0) {
        std::lock_guard<std::mutex> lock(mutex);
        ++writeCounts[key];
        written.notify_all();
    }
    return result;
}

int DemoStore::getValue(const std::string& key, std::string& value, int flags)
{
    const auto setting = runtimeSettings.find(key);
    if (setting != runtimeSettings.end()) {
        value = setting->second;
        return 0;
    }
    return decisions.getValue(key, value, flags);
}

unsigned DemoStore::writesOf(const std::string& key)
{
    std::lock_guard<std::mutex> lock(mutex);
    return writeCounts[key];
}

bool DemoStore::waitForWrite(const std::string& key, unsigned seenBefore, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(mutex);
    // The condition is tested before the first wait, so a write already counted returns at once.
    // An unknown key starts at zero.
    return written.wait_for(lock, limit, [&] { return writeCounts[key] > seenBefore; });
}
