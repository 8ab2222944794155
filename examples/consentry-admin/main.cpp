// consentry-admin: the administrator's command.
//   consentry-admin validate DIR
//       names each file of the managed-policies folder DIR that is malformed
//       or not trusted, and each entry left out, with its line and column
//       and the rule it breaks; exit 0 when everything counts, 1 when
//       something does not, 2 on a usage error
//   consentry-admin report [--json] [--managed DIR] [STORE...]
//       what is in force: each policy's value, its level (administrator or
//       person) and the file it comes from, the managed files' conflicts and
//       errors, for the machine's folder (or DIR) and each STORE, read only
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "ConsentProtocol.h"
#include "consentry/engine/ManagedPolicies.h"
#include "consentry/engine/ReceiptExport.h"
#include "consentry/engine/TerminalText.h"
#include "consentry/sqlitestore/SqliteConfigurationManager.h"

namespace {

using consentry::engine::jsonBytes;
using consentry::engine::ManagedFinding;
using consentry::engine::ManagedPolicies;
using consentry::engine::ManagedReading;

constexpr int AllCount = 0;
constexpr int SomethingDoesNot = 1;
constexpr int UsageError = 2;

const char* const usage =
    "usage: consentry-admin validate DIR\n"
    "       consentry-admin report [--json] [--managed DIR] [STORE...]\n"
    "  validate   name each malformed or untrusted file of the managed-policies\n"
    "             folder DIR, and each entry left out, with its line, column\n"
    "             and rule; exit 0 when everything counts, 1 when not\n"
    "  report     what is in force: for each policy its value, level\n"
    "             (administrator or person) and source file, and the managed\n"
    "             files' conflicts and errors, for the machine's folder (or\n"
    "             --managed DIR) and each STORE, read without writing\n";

std::string shown(const std::string& bytes)
{
    return consentry::engine::terminalSafe(bytes, consentry::engine::TerminalText::Field);
}

QString text(const std::string& bytes)
{
    return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

// The folder a person means: the machine's is read by the machine's rule
// (root's files only); any other, a copy being prepared, also takes the
// caller's own files.
ManagedReading readFolder(const std::string& folder)
{
    const bool machines = folder == ManagedPolicies::systemFolder() ||
                          folder + "/" == ManagedPolicies::systemFolder() ||
                          folder == ManagedPolicies::systemFolder() + "/";
    return ManagedPolicies::read(folder,
                                 machines ? ManagedPolicies::Folder::System : ManagedPolicies::Folder::NamedByHost);
}

int validate(const std::string& folder)
{
    const ManagedReading reading = readFolder(folder);
    int refused = 0;
    for (const ManagedFinding& finding : reading.findings()) {
        const bool conflict = finding.kind() == ManagedFinding::Kind::Conflict;
        refused += conflict ? 0 : 1;
        std::cout << shown(finding.file());
        if (finding.line() > 0) {
            std::cout << ":" << finding.line() << ":" << finding.column();
        }
        std::cout << ": " << (conflict ? "note" : "error") << ": " << finding.rule() << ": " << shown(finding.message())
                  << "\n";
    }
    std::cout << reading.values().size() << " policy value(s) in force, " << refused << " thing(s) left out\n";
    return refused == 0 ? AllCount : SomethingDoesNot;
}

QJsonObject findingJson(const ManagedFinding& finding)
{
    return QJsonObject{{"file", jsonBytes(finding.file())},
                       {"line", finding.line()},
                       {"column", finding.column()},
                       {"rule", text(finding.rule())},
                       {"message", text(finding.message())}};
}

int report(bool json, const std::string& folder, const std::vector<std::string>& stores)
{
    const ManagedReading managed = readFolder(folder);
    QJsonArray managedValues;
    for (const auto& [policy, value] : managed.values()) {
        managedValues.append(QJsonObject{{"policy", jsonBytes(policy)},
                                         {"value", jsonBytes(value)},
                                         {"file", jsonBytes(managed.sources().at(policy))}});
    }
    QJsonArray conflicts;
    QJsonArray errors;
    for (const ManagedFinding& finding : managed.findings()) {
        (finding.kind() == ManagedFinding::Kind::Conflict ? conflicts : errors).append(findingJson(finding));
    }
    QJsonArray storeReports;
    bool allRead = true;
    for (const std::string& path : stores) {
        sqlitestore::SqliteConfigurationManager store(path, sqlitestore::SqliteConfigurationManager::Access::ReadOnly);
        std::vector<std::pair<std::string, std::string>> stored;
        const consentry::engine::Status read = store.readPrefix(consentry::protocol::policyKeyPrefix, stored);
        std::map<std::string, QJsonObject> inForce;
        QJsonArray storeErrors;
        if (!read.ok()) {
            allRead = false;
            storeErrors.append(text(read.message()));
        }
        for (const auto& [key, value] : stored) {
            const std::string policy = key.substr(std::string(consentry::protocol::policyKeyPrefix).size());
            // A stored "Prompt" is a dismissed question: no decision.
            if (value != consentry::protocol::undecided) {
                inForce[policy] = QJsonObject{{"policy", jsonBytes(policy)},
                                              {"value", jsonBytes(value)},
                                              {"level", "person"},
                                              {"source", jsonBytes(path)}};
            }
        }
        // The administrator's value holds whatever the person chose.
        for (const auto& [policy, value] : managed.values()) {
            QJsonObject entry{{"policy", jsonBytes(policy)},
                              {"value", jsonBytes(value)},
                              {"level", "administrator"},
                              {"source", jsonBytes(managed.sources().at(policy))}};
            if (const auto person = inForce.find(policy); person != inForce.end()) {
                entry.insert("overrides", person->second.value("value"));
            }
            inForce[policy] = entry;
        }
        QJsonArray decisions;
        for (const auto& entry : inForce) {
            decisions.append(entry.second);
        }
        storeReports.append(QJsonObject{{"store", jsonBytes(path)}, {"decisions", decisions}, {"errors", storeErrors}});
    }
    if (json) {
        const QJsonObject whole{
            {"managed", QJsonObject{{"folder", jsonBytes(folder)},
                                    {"values", managedValues},
                                    {"conflicts", conflicts},
                                    {"errors", errors}}},
            {"stores", storeReports},
        };
        std::cout << QJsonDocument(whole).toJson(QJsonDocument::Indented).toStdString();
    } else {
        std::cout << "managed folder " << shown(folder) << "\n";
        for (const auto& value : managedValues) {
            const QJsonObject entry = value.toObject();
            std::cout << "  " << shown(entry["policy"].toString().toStdString()) << " = "
                      << shown(entry["value"].toString().toStdString()) << "  ("
                      << shown(entry["file"].toString().toStdString()) << ")\n";
        }
        for (const auto& found : managed.findings()) {
            std::cout << "  " << (found.kind() == ManagedFinding::Kind::Conflict ? "conflict: " : "error: ")
                      << shown(found.message()) << "\n";
        }
        for (const auto& value : storeReports) {
            const QJsonObject store = value.toObject();
            std::cout << "store " << shown(store["store"].toString().toStdString()) << "\n";
            for (const auto& decision : store["decisions"].toArray()) {
                const QJsonObject entry = decision.toObject();
                std::cout << "  " << shown(entry["policy"].toString().toStdString()) << " = "
                          << shown(entry["value"].toString().toStdString()) << "  ("
                          << entry["level"].toString().toStdString() << ", "
                          << shown(entry["source"].toString().toStdString()) << ")\n";
            }
            for (const auto& error : store["errors"].toArray()) {
                std::cout << "  error: " << shown(error.toString().toStdString()) << "\n";
            }
        }
    }
    return errors.isEmpty() && allRead ? AllCount : SomethingDoesNot;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const auto usageError = [](const std::string& problem) {
        std::cerr << "consentry-admin: " << problem << "\n" << usage;
        return UsageError;
    };
    if (arguments.empty()) {
        return usageError("no command given");
    }
    if (arguments[0] == "--help" || arguments[0] == "-h") {
        std::cout << usage;
        return AllCount;
    }
    if (arguments[0] == "validate") {
        if (arguments.size() != 2 || arguments[1].rfind("--", 0) == 0) {
            return usageError("validate takes one folder");
        }
        return validate(arguments[1]);
    }
    if (arguments[0] == "report") {
        bool json = false;
        std::string folder = ManagedPolicies::systemFolder();
        std::vector<std::string> stores;
        for (std::size_t i = 1; i < arguments.size(); ++i) {
            if (arguments[i] == "--json") {
                json = true;
            } else if (arguments[i] == "--managed") {
                if (++i >= arguments.size()) {
                    return usageError("--managed needs a folder");
                }
                folder = arguments[i];
            } else if (arguments[i].rfind("--", 0) == 0) {
                return usageError("unknown option " + shown(arguments[i]));
            } else {
                stores.push_back(arguments[i]);
            }
        }
        return report(json, folder, stores);
    }
    return usageError("unknown command '" + shown(arguments[0]) + "'");
}
