#include "StoreOpening.h"

#include <iostream>
#include <utility>
#include <vector>

#include <QDir>
#include <QFileInfo>
#include <QSettings>

#include "ConsentProtocol.h"
#include "Paths.h"

namespace {

using sqlitestore::SqliteConfigurationManager;

// The decisions of an INI file of earlier versions ([Policies] NAME=VALUE).
// The file is only read.
std::vector<std::pair<std::string, std::string>> legacyDecisions(const std::string& file)
{
    std::vector<std::pair<std::string, std::string>> decisions;
    QSettings settings(QString::fromStdString(file), QSettings::IniFormat);
    settings.beginGroup("Policies");
    for (const QString& name : settings.allKeys()) {
        decisions.emplace_back(consentry::protocol::policyKey(name.toStdString()),
                               settings.value(name).toString().toStdString());
    }
    return decisions;
}

}  // namespace

std::unique_ptr<SqliteConfigurationManager> openDecisions(const std::optional<std::string>& configFile, bool writes)
{
    const std::string file = configFile ? *configFile : defaultStoreFile();
    const bool importLegacy = !configFile && !QFileInfo::exists(QString::fromStdString(file)) &&
                              QFileInfo(QString::fromStdString(legacyIniFile())).isFile();
    if (!writes && importLegacy) {
        // Not created by a reader: the old file's decisions are shown from
        // memory until a command that writes imports them.
        auto view =
            std::make_unique<SqliteConfigurationManager>(":memory:", SqliteConfigurationManager::Access::ReadWrite);
        view->setValues(legacyDecisions(legacyIniFile()));
        return view;
    }
    if (writes && !configFile) {
        QDir().mkpath(QString::fromStdString(configFolder()));
    }
    auto decisions = std::make_unique<SqliteConfigurationManager>(
        file, writes ? SqliteConfigurationManager::Access::ReadWrite : SqliteConfigurationManager::Access::ReadOnly);
    if (decisions->createdDatabase() && importLegacy) {
        const auto imported = legacyDecisions(legacyIniFile());
        if (decisions->setValues(imported) != 0) {
            throw sqlitestore::StoreError(decisions->lastError());
        }
        std::cerr << "consentry-demo: imported " << imported.size() << " decision(s) from " << legacyIniFile()
                  << " into " << file << " (the old file is left as it was)" << std::endl;
    }
    return decisions;
}
