// Opens an SQLite store for a test as a host does, through open(): a store
// the test cannot open throws, with open()'s reason, so that the test fails
// there saying why (the test frameworks report what a test body throws).
// Header only: the tests that use it link the SQLite store.
#ifndef CONSENTRY_TESTS_OPENSTORE_H
#define CONSENTRY_TESTS_OPENSTORE_H

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "consentry/sqlitestore/SqliteConfigurationManager.h"

namespace testing_host {

inline std::unique_ptr<consentry::sqlitestore::SqliteConfigurationManager> openStore(
    const std::string& path, consentry::sqlitestore::SqliteConfigurationManager::Access access,
    std::chrono::milliseconds busyTimeout = consentry::sqlitestore::SqliteConfigurationManager::defaultBusyTimeout)
{
    consentry::engine::Status status;
    auto store = consentry::sqlitestore::SqliteConfigurationManager::open(path, access, status, busyTimeout);
    if (store == nullptr) {
        throw std::runtime_error("cannot open the test's store: " + status.message());
    }
    return store;
}

}  // namespace testing_host

#endif
