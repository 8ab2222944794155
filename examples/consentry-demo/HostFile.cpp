/*
 * Turns the host's JSON file into the parties, policy categories and processing facts that the
 * receipts and their exports need. The bytes are read under a size limit and parsed as one JSON
 * object; its members are then checked and handed over in turn. The first problem ends the work
 * with a message that names the file. Values taken before that point stay in the caller's objects,
 * so the outputs are to be used only after a true result.
 */
#include "HostFile.h"

#include "ConsentTextFile.h"
#include "consentry/engine/ConsentStore.h"

#include <algorithm>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

bool readHostFile(const std::string& file, consentry::engine::ReceiptParties& parties,
                  std::map<std::string, std::string>& categories, consentry::engine::ProcessingFacts& processing,
                  std::string& problem)
{
    // The size limit keeps a wrong path, such as one to a huge file, from being loaded whole.
    QByteArray bytes;
    std::string why;
    if (consentry::readSmallFile(file, consentry::mostTextFileBytes, bytes, why) != consentry::SmallFileRead::Read) {
        problem = "cannot read the host file " + file + ": " + why;
        return false;
    }
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        // Two cases share this message: a syntax error adds the parser's text and offset, while
        // well-formed JSON of another kind, such as [1, 2], has no parse error to quote.
        problem =
            "the host file " + file + " is not a JSON object" +
            (parseError.error != QJsonParseError::NoError ? " (" + parseError.errorString().toStdString() +
                                                                " at offset " + std::to_string(parseError.offset) + ")"
                                                          : std::string());
        return false;
    }
    const QJsonObject object = document.object();
    using Setter = consentry::engine::ReceiptParties& (consentry::engine::ReceiptParties::*)(std::string);
    // Each plain text member is paired with the setter that takes it, so a further one needs only
    // a row here to be recognised, type-checked and stored.
    const std::pair<const char*, Setter> texts[] = {
        {"controller", &consentry::engine::ReceiptParties::setController},
        {"contact", &consentry::engine::ReceiptParties::setControllerContact},
        {"jurisdiction", &consentry::engine::ReceiptParties::setJurisdiction}};
    // This pass stores the text members and refuses unknown names; the three structured members
    // are only recognised here and are read further down.
    for (const QString& key : object.keys()) {
        bool known = key == "purposes" || key == "categories" || key == "processing";
        for (const auto& [name, set] : texts) {
            if (key == name) {
                known = true;
                if (!object.value(key).isString()) {
                    problem = "the host file " + file + ": \"" + name + "\" is not a string";
                    return false;
                }
                (parties.*set)(object.value(key).toString().toStdString());
            }
        }
        // A misspelt member, such as "purpose", is reported here instead of silently leaving the
        // receipts without that text.
        if (!known) {
            problem = "the host file " + file + " has an unknown member \"" + key.toStdString() + "\"";
            return false;
        }
    }
    // An absent member is undefined and is skipped; an explicit null is not undefined, so it fails
    // the object test.
    const QJsonValue purposes = object.value("purposes");
    if (!purposes.isUndefined()) {
        if (!purposes.isObject()) {
            problem = "the host file " + file + ": \"purposes\" is not an object";
            return false;
        }
        const QJsonObject byPolicy = purposes.toObject();
        for (const QString& policy : byPolicy.keys()) {
            if (!byPolicy.value(policy).isString()) {
                problem = "the host file " + file + ": the purpose of \"" + policy.toStdString() + "\" is not a string";
                return false;
            }
            parties.setPurpose(policy.toStdString(), byPolicy.value(policy).toString().toStdString());
        }
    }
    if (object.contains("processing")) {
        const consentry::engine::Status read =
            consentry::engine::ProcessingFacts::fromJson(object.value("processing"), processing);
        if (!read.ok()) {
            problem = "the host file " + file + ": " + read.message();
            return false;
        }
    }
    const QJsonValue categorised = object.value("categories");
    if (!categorised.isUndefined()) {
        const auto& known = consentry::engine::ConsentAsking::policyCategories();
        // For a value that is not an object Qt gives an empty one here, so the loop does nothing
        // and the test after it reports the problem.
        const QJsonObject byPolicy = categorised.toObject();
        for (const QString& policy : byPolicy.keys()) {
            // A category that is not a string reads as empty text and is looked up in the known
            // list like any other.
            const std::string category = byPolicy.value(policy).toString().toStdString();
            if (!categorised.isObject() || std::find(known.begin(), known.end(), category) == known.end()) {
                std::string list;
                for (const std::string& name : known) {
                    list += (list.empty() ? "" : ", ") + name;
                }
                problem = "the host file " + file + ": the category of \"" + policy.toStdString() +
                          "\" is not one of " + list;
                return false;
            }
            // An entry the caller already had for this policy is replaced; entries for other
            // policies stay.
            categories[policy.toStdString()] = category;
        }
        if (!categorised.isObject()) {
            problem = "the host file " + file + ": \"categories\" is not an object";
            return false;
        }
    }
    return true;
}
