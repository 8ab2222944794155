// Opening the demo's decision store, and bringing in the decisions of the
// INI file that earlier versions kept.
#ifndef CONSENTRY_DEMO_STOREOPENING_H
#define CONSENTRY_DEMO_STOREOPENING_H

#include <memory>
#include <optional>
#include <string>

#include "consentry/sqlitestore/SqliteConfigurationManager.h"

// The decisions' database: `configFile`, or the default one of
// `application`. Opened for writing only when `writes`, so that the
// commands that only read work on a read-only file and change nothing.
// Null, with `status` saying why, when it cannot be used.
std::unique_ptr<consentry::sqlitestore::SqliteConfigurationManager> openDecisions(
    const std::string& application, const std::optional<std::string>& configFile, bool writes,
    consentry::engine::Status& status);

#endif
