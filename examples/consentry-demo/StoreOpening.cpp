#include "StoreOpening.h"

#include <sys/stat.h>

#include <iostream>
#include <utility>
#include <vector>

#include <QFileInfo>
#include <QSettings>

#include "ConsentProtocol.h"
#include "Paths.h"
#include "consentry/engine/PolicyRules.h"
#include "consentry/engine/TerminalText.h"

namespace {

using consentry::sqlitestore::SqliteConfigurationManager;

// The decisions of an INI file of earlier versions ([Policies] NAME=VALUE).
// The file is only read. What no decision of today could hold is left out,
// and said: a name that is not a policy name, an empty value, "Prompt"
// (which is no decision, and would never be asked again).
std::vector<std::pair<std::string, std::string>> legacyDecisions(const std::string& file)
{
    std::vector<std::pair<std::string, std::string>> decisions;
    QSettings settings(QString::fromStdString(file), QSettings::IniFormat);
    settings.beginGroup("Policies");
    for (const QString& key : settings.allKeys()) {
        const std::string name = key.toStdString();
        const std::string value = settings.value(key).toString().toStdString();
        const char* skipped = !consentry::engine::isPolicyName(name)    ? "not a policy name"
                              : value.empty()                           ? "an empty value"
                              : value == consentry::protocol::undecided ? "\"Prompt\" decides nothing"
                                                                        : nullptr;
        if (skipped != nullptr) {
            std::cerr << "consentry-demo: not taken from " << file << ": '"
                      << consentry::engine::terminalSafe(name, consentry::engine::TerminalText::Field) << "' ("
                      << skipped << ")" << std::endl;
            continue;
        }
        decisions.emplace_back(consentry::protocol::policyKey(name), value);
    }
    return decisions;
}

}  // namespace

std::unique_ptr<SqliteConfigurationManager> openDecisions(const std::string& application,
                                                          const std::optional<std::string>& configFile, bool writes,
                                                          consentry::engine::Status& status)
{
    // What the person named is a file, whatever its name looks like: not
    // SQLite's in-memory store, not a URI.
    std::string file = configFile ? *configFile : defaultStoreFile(application);
    if (file.front() != '/') {
        file = "./" + file;
    }
    // Earlier versions kept the demo's own decisions in an INI file.
    const bool importLegacy = !configFile && application == "consentry-demo" &&
                              !QFileInfo::exists(QString::fromStdString(file)) &&
                              QFileInfo(QString::fromStdString(legacyIniFile())).isFile();
    if (!writes && importLegacy) {
        // Not created by a reader: the old file's decisions are shown from
        // memory until a command that writes imports them.
        auto view = std::make_unique<SqliteConfigurationManager>(SqliteConfigurationManager::InMemory{});
        status = view->writeValues(legacyDecisions(legacyIniFile()));
        return view;
    }
    if (writes && !configFile) {
        // Only its owner may look inside the folders made here.
        const std::string folder = configFolder();
        for (std::size_t slash = folder.find('/', 1); slash != std::string::npos; slash = folder.find('/', slash + 1)) {
            ::mkdir(folder.substr(0, slash).c_str(), 0700);
        }
    }
    auto decisions = SqliteConfigurationManager::open(
        file, writes ? SqliteConfigurationManager::Access::ReadWrite : SqliteConfigurationManager::Access::ReadOnly,
        status);
    if (!decisions) {
        return nullptr;
    }
    if (decisions->createdDatabase() && importLegacy) {
        const auto imported = legacyDecisions(legacyIniFile());
        if (status = decisions->writeValues(imported); !status.ok()) {
            return nullptr;
        }
        std::cerr << "consentry-demo: imported " << imported.size() << " decision(s) from " << legacyIniFile()
                  << " into " << file << " (the old file is left as it was)" << std::endl;
    }
    return decisions;
}
