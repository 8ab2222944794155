// The SQLite store's tests: the fixture and helpers every part shares.
#ifndef CONSENTRY_TESTS_STOREFIXTURE_H
#define CONSENTRY_TESTS_STOREFIXTURE_H

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <sqlite3.h>

#include "BusHelpers.h"
#include "Consentry.h"
#include "HostDoubles.h"
#include "IMessageSink.h"
#include "LocalMessage.h"
#include "PolicyEntityPayload.h"
#include "ProcessRunner.h"
#include "TempDirectory.h"
#include "consentry/engine/ConsentReceipts.h"
#include "consentry/hostkit/HostKit.h"
#include "consentry/hostkit/ThreadPoolDispatcher.h"
#include "consentry/sqlitestore/SqliteConfigurationManager.h"

namespace store_tests {

using consentry::sqlitestore::SqliteConfigurationManager;
using testing_host::filesIn;
using testing_host::readFile;
using testing_host::TempDirectory;
using Access = SqliteConfigurationManager::Access;
using ::testing::HasSubstr;

class SqliteStoreTest : public ::testing::Test {
protected:
    std::string database() const { return folder.path() + "decisions.db"; }
    TempDirectory folder;
};

// Runs SQL on the database file behind the store's back.
inline void rawSql(const std::string& file, const std::string& sql)
{
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
    // As another program would: waiting out a store's short read of the
    // file (a watcher looking) instead of failing at once.
    sqlite3_busy_timeout(raw, 5000);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(raw);
}

}  // namespace store_tests

#endif
