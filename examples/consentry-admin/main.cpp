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
#include <functional>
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

// Turns the command line into one of two read-only listings and an exit code. main parses the
// arguments and hands over to validate or report, and both take the managed folder through
// readFolder, so they judge it by the same rule. validate prints the findings as they come; report
// first gathers values, findings and stores into JSON arrays, then prints them as JSON or as text.
// Bytes from files, stores or arguments go through shown() for a terminal and through text() for
// JSON. Nothing is kept between the functions but what they pass along.
constexpr int AllCount = 0;
// Also what report returns when a store could not be read, not just when a managed file has an
// error.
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

// The folder a person means: the machine's is read by the machine's rule
// (root's files only); any other, a copy being prepared, also takes the
// caller's own files.
ManagedReading readFolder(const std::string& folder)
{
    // The folder counts as the machine's with or without its final slash, whichever way
    // systemFolder() spells it: if that is "/a/b/", then "/a/b" matches too. Only the text is
    // compared; the path is not resolved.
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
        // A conflict is printed as a note and adds nothing to the count, so a folder with two
        // conflicts and no error reports 0 left out and exits 0.
        refused += conflict ? 0 : 1;
        std::cout << shown(finding.file());
        // The position is left out unless the line is above 0. With one the output starts like
        // "x.json:3:5: error:", without one like "x.json: error:".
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
                       {"rule", QString::fromStdString(finding.rule())},
                       {"message", QString::fromStdString(finding.message())}};
}

// A JSON value as QJsonDocument's indented form writes it, its lines moved
// in by `depth` levels, so that pieces written one at a time make one
// indented document.
std::string indented(const QJsonObject& value, int depth)
{
    const std::string whole = QJsonDocument(value).toJson(QJsonDocument::Indented).toStdString();
    const std::string margin(static_cast<std::size_t>(depth) * 4, ' ');
    std::string out;
    std::size_t from = 0;
    while (from < whole.size()) {
        std::size_t end = whole.find('\n', from);
        end = end == std::string::npos ? whole.size() : end;
        out += (from == 0 ? std::string() : "\n" + margin) + whole.substr(from, end - from);
        from = end + 1;
    }
    return out;
}

std::string jsonString(const std::string& bytes)
{
    const std::string array = QJsonDocument(QJsonArray{jsonBytes(bytes)}).toJson(QJsonDocument::Compact).toStdString();
    return array.substr(1, array.size() - 2);
}

// One store's decisions in force, in name order, handed to `take` as they
// are read (a page at a time: a million are never held): the person's
// stored ones, and the administrator's values merged in, each over the
// person's own beneath it.
consentry::engine::Status eachInForce(const std::string& path, const ManagedReading& managed,
                                      const std::function<void(const QJsonObject&)>& take)
{
    const std::map<std::string, std::string>& values = managed.values();
    auto next = values.begin();
    const auto administered = [&](const std::string& policy, const std::string* overrides) {
        QJsonObject entry{{"policy", jsonBytes(policy)},
                          {"value", jsonBytes(values.at(policy))},
                          {"level", "administrator"},
                          {"source", jsonBytes(managed.sources().at(policy))}};
        if (overrides != nullptr) {
            entry.insert("overrides", jsonBytes(*overrides));
        }
        take(entry);
    };
    const std::string prefix = consentry::protocol::policyKeyPrefix;
    // A file that is no store of ours is that store's error in the report.
    consentry::engine::Status opened;
    const auto store = consentry::sqlitestore::SqliteConfigurationManager::open(
        path, consentry::sqlitestore::SqliteConfigurationManager::Access::ReadOnly, opened);
    if (store == nullptr) {
        return opened;
    }
    const consentry::engine::Status read =
        store->walkPrefix(prefix, [&](const std::string& key, const consentry::engine::StoredValue& stored) {
            const std::string policy = *consentry::protocol::policyOfKey(key);
            for (; next != values.end() && next->first < policy; ++next) {
                administered(next->first, nullptr);
            }
            // A stored "Prompt" is a dismissed question: no decision.
            const bool decided = stored.value != consentry::protocol::undecided;
            if (next != values.end() && next->first == policy) {
                administered(policy, decided ? &stored.value : nullptr);
                ++next;
            } else if (decided) {
                take(QJsonObject{{"policy", jsonBytes(policy)},
                                 {"value", jsonBytes(stored.value)},
                                 {"level", "person"},
                                 {"source", jsonBytes(path)}});
            }
            return true;
        });
    for (; next != values.end(); ++next) {
        administered(next->first, nullptr);
    }
    return read;
}

// Written as it is read, within the same memory at any number of decisions.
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
    if (json) {
        const QJsonObject folderReport{
            {"folder", jsonBytes(folder)}, {"values", managedValues}, {"conflicts", conflicts}, {"errors", errors}};
        std::cout << "{\n    \"managed\": " << indented(folderReport, 1) << ",\n    \"stores\": [";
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
    }
    bool allRead = true;
    bool firstStore = true;
    for (const std::string& path : stores) {
        if (json) {
            std::cout << (firstStore ? "\n" : ",\n") << "        {\n            \"decisions\": [";
        } else {
            std::cout << "store " << shown(path) << "\n";
        }
        firstStore = false;
        bool firstDecision = true;
        const auto read = eachInForce(path, managed, [&](const QJsonObject& entry) {
            if (json) {
                std::cout << (firstDecision ? "\n" : ",\n") << "                " << indented(entry, 4);
            } else {
                std::cout << "  " << shown(entry["policy"].toString().toStdString()) << " = "
                          << shown(entry["value"].toString().toStdString()) << "  ("
                          << entry["level"].toString().toStdString() << ", "
                          << shown(entry["source"].toString().toStdString()) << ")\n";
            }
            firstDecision = false;
        });
        allRead = allRead && read.ok();
        if (json) {
            const std::string storeErrors =
                read.ok() ? "[\n            ]" : "[\n                " + jsonString(read.message()) + "\n            ]";
            std::cout << "\n            ],\n            \"errors\": " << storeErrors
                      << ",\n            \"store\": " << jsonString(path) << "\n        }";
        } else if (!read.ok()) {
            std::cout << "  error: " << shown(read.message()) << "\n";
        }
    }
    if (json) {
        std::cout << (firstStore ? "\n" : "\n    ") << "]\n}\n";
    }
    return errors.isEmpty() && allRead ? AllCount : SomethingDoesNot;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    // Returns the exit code so that main can print the problem and leave in one statement. The
    // usage goes to standard error here, but to standard output with exit 0 when it was asked for.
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
        // An argument starting with "--" is taken for a mistyped option, not a folder; a folder
        // with such a name can be given as "./--name".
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
                // Stepping i here consumes the folder, so the loop does not take it for a store:
                // in "report --managed D S", D becomes the folder and S the only store. If the
                // option is repeated, the last folder counts.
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
