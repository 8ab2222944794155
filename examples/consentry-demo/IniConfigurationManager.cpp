/*
 * Keeps string settings in an INI file through one QSettings object shared by all threads. One
 * mutex guards that object and the write counts. A write or removal is synced before the call
 * returns; a write then raises its key's count and wakes the threads in waitForWrite().
 */
#include "IniConfigurationManager.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace {

// The explicit size keeps a zero byte inside the text from ending it early.
QString toQString(const std::string& bytes)
{
    return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

}  // namespace

IniConfigurationManager::IniConfigurationManager(const std::string& filePath)
    : path(filePath), settings(std::make_unique<QSettings>(toQString(filePath), QSettings::IniFormat))
{
    // A write that cannot go through a temporary file and a rename fails
    // rather than rewrite the file in place.
    settings->setAtomicSyncRequired(true);
}

// The caller must hold the mutex; it is not recursive, so locking it here again would deadlock.
int IniConfigurationManager::syncLocked()
{
    settings->sync();
    return settings->status() == QSettings::NoError ? 0 : 1;
}

int IniConfigurationManager::setValue(const std::string& key, const std::string& value, int)
{
    std::lock_guard<std::mutex> lock(mutex);
    settings->setValue(toQString(key), toQString(value));
    const int result = syncLocked();
    if (result != 0) {
        // Keep memory and disk alike: what could not be saved is not kept.
        settings.reset();
        settings = std::make_unique<QSettings>(toQString(path), QSettings::IniFormat);
        settings->setAtomicSyncRequired(true);
    }
    // A failed write counts too. The count changes under the lock, so a waiter cannot miss it
    // between its test and its sleep.
    ++writeCounts[key];
    written.notify_all();
    return result;
}

int IniConfigurationManager::getValue(const std::string& key, std::string& value, int)
{
    std::lock_guard<std::mutex> lock(mutex);
    const QString qtKey = toQString(key);
    if (!settings->contains(qtKey)) {
        return 1;
    }
    value = settings->value(qtKey).toString().toUtf8().toStdString();
    return 0;
}

int IniConfigurationManager::removeValue(const std::string& key)
{
    std::lock_guard<std::mutex> lock(mutex);
    settings->remove(toQString(key));
    return syncLocked();
}

std::map<std::string, std::string> IniConfigurationManager::group(const std::string& name)
{
    std::lock_guard<std::mutex> lock(mutex);
    std::map<std::string, std::string> entries;
    // Until endGroup(), keys are relative to the group; left open, it would prefix the keys of
    // later calls.
    settings->beginGroup(toQString(name));
    for (const QString& key : settings->allKeys()) {
        entries[key.toUtf8().toStdString()] = settings->value(key).toString().toUtf8().toStdString();
    }
    settings->endGroup();
    return entries;
}

unsigned IniConfigurationManager::writesOf(const std::string& key)
{
    std::lock_guard<std::mutex> lock(mutex);
    // The lookup adds a zero count for a new key, so even this read needs the lock.
    return writeCounts[key];
}

bool IniConfigurationManager::waitForWrite(const std::string& key, unsigned seenBefore,
                                           std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(mutex);
    // The count is tested before sleeping, so a write made since the caller read `seenBefore`
    // returns at once.
    return written.wait_for(lock, limit, [&] { return writeCounts[key] > seenBefore; });
}
