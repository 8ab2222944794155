// ProcessingFacts: the host file's "processing" member read and checked,
// for the DPV records (DpvRecords.cpp).
#include "consentry/engine/ReceiptExport.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>

#include "DpvFacts.h"

namespace consentry::dpv {

// A prefixed term needs a letter right after the colon: "dpv:Marketing" matches, "dpv:" and
// "dpv:9x" do not. An IRI must have something after "//" and may hold no white space, quotes,
// angle brackets or braces. Other prefixes are refused.
bool isConcept(const QString& name)
{
    static const QRegularExpression form(
        QStringLiteral(R"(^(?:(?:dpv|pd|loc):[A-Za-z][A-Za-z0-9_-]*|https?://[^\s"<>\\{}|^`]+)$)"));
    return form.match(name).hasMatch();
}

}  // namespace consentry::dpv

namespace consentry::engine {

namespace {

// An ISO 8601 duration with at least one part: P6M, P1Y2M, PT12H.
bool isDuration(const QString& text)
{
    // All parts are optional in the pattern, so the lookaheads are what refuse a bare "P" and a
    // "T" with nothing behind it, as in "P1YT". Units must come in the order Y, M, W, D, then H,
    // M, S, and only whole numbers pass: "PT12H" does, "PT0.5H" and "P6" do not.
    static const QRegularExpression form(
        QStringLiteral(R"(^P(?=\d|T\d)(?:\d+Y)?(?:\d+M)?(?:\d+W)?(?:\d+D)?(?:T(?=\d)(?:\d+H)?(?:\d+M)?(?:\d+S)?)?$)"));
    return form.match(text).hasMatch();
}

}  // namespace

using dpv::DataCategory;
using dpv::Facts;
using dpv::isConcept;
using dpv::PolicyFacts;

// Starts with empty facts, so the pointer is set from the beginning. Copies share one Facts
// object; fromJson puts a new object in place instead of writing into the shared one, so a copy
// made earlier keeps what it had.
ProcessingFacts::ProcessingFacts() : facts(std::make_shared<Facts>()) {}
ProcessingFacts::~ProcessingFacts() = default;
ProcessingFacts::ProcessingFacts(const ProcessingFacts& other) = default;
ProcessingFacts& ProcessingFacts::operator=(const ProcessingFacts& other) = default;

namespace {

Status invalid(const std::string& what)
{
    return Status(Status::Code::Invalid, "\"processing\": " + what);
}

// Fills `into` only after each item has passed, so a refused list leaves it as it was. An empty
// array is accepted and sets an empty vector, which stays distinct from a member that was not
// given. With `concepts` the items must also pass isConcept; without it a non-empty string is
// enough.
Status readList(const QJsonValue& value, const std::string& where, bool concepts,
                std::optional<std::vector<std::string>>& into)
{
    if (!value.isArray()) {
        return invalid(where + " is not an array of strings");
    }
    std::vector<std::string> items;
    for (const QJsonValue& item : value.toArray()) {
        if (!item.isString() || item.toString().isEmpty()) {
            return invalid(where + " holds something that is not a non-empty string");
        }
        if (concepts && !isConcept(item.toString())) {
            return invalid(where + ": \"" + item.toString().toStdString() +
                           "\" is neither a term (dpv:, pd:, loc:) nor an http(s) IRI");
        }
        items.push_back(item.toString().toStdString());
    }
    into = std::move(items);
    return Status();
}

// Stops at the first member that fails. Members read before it are already stored in `facts` by
// then, which does no harm because fromJson drops its whole working object on an error.
Status readPolicy(const QJsonValue& value, const std::string& where, PolicyFacts& facts)
{
    if (!value.isObject()) {
        return invalid(where + " is not an object");
    }
    const QJsonObject object = value.toObject();
    for (auto member = object.begin(); member != object.end(); ++member) {
        const std::string name = member.key().toStdString();
        const std::string at = where + "." + name;
        // Stays at its default, success, in the branches that return their own errors, so the
        // check at the end of the loop acts only on what readList gave back.
        Status read;
        if (name == "personalData") {
            if (!member.value().isArray()) {
                return invalid(at + " is not an array");
            }
            std::vector<DataCategory> categories;
            for (const QJsonValue& item : member.value().toArray()) {
                DataCategory category;
                // For an item that is not an object this is an empty object, so the lookups below
                // can be made on it whatever the item is.
                const QJsonObject described = item.toObject();
                // Either a plain term, or an object with a description and an optional category.
                // The size test is what refuses extra members: {"description": "x", "note": "y"}
                // has two members but no category, where one is expected, so it fails.
                if (item.isString() && isConcept(item.toString())) {
                    category.concept = item.toString().toStdString();
                } else if (item.isObject() && described.value("description").isString() &&
                           !described.value("description").toString().isEmpty() &&
                           described.size() == (described.contains("category") ? 2 : 1) &&
                           (!described.contains("category") || isConcept(described.value("category").toString()))) {
                    category.description = described.value("description").toString().toStdString();
                    // Without a category the lookup yields an undefined value, whose string is
                    // empty, so the concept stays empty and the description alone stands for the
                    // data.
                    category.concept = described.value("category").toString().toStdString();
                } else {
                    return invalid(at +
                                   " holds something that is neither a term (dpv:, pd:) or an http(s) IRI nor"
                                   " {\"description\": ..., \"category\": ...}");
                }
                categories.push_back(std::move(category));
            }
            facts.personalData = std::move(categories);
        } else if (name == "recipients") {
            // Recipients are free text, so they are not held to the form of a term.
            read = readList(member.value(), at, false, facts.recipients);
        } else if (name == "storage") {
            if (!member.value().isObject()) {
                return invalid(at + " is not an object");
            }
            const QJsonObject storage = member.value().toObject();
            for (auto part = storage.begin(); part != storage.end(); ++part) {
                if (part.key() == QLatin1String("locations")) {
                    read = readList(part.value(), at + ".locations", true, facts.storageLocations);
                } else if (part.key() == QLatin1String("duration")) {
                    // A value that is not a string reads as an empty one here, which is neither
                    // "until-withdrawn" nor a duration; a number such as 6 is thus refused by the
                    // same message.
                    const QString duration = part.value().toString();
                    if (duration != QLatin1String("until-withdrawn") && !isDuration(duration)) {
                        return invalid(at + ".duration is neither an ISO 8601 duration (P6M) nor \"until-withdrawn\"");
                    }
                    facts.storageDuration = duration.toStdString();
                } else {
                    return invalid(at + " has an unknown member \"" + part.key().toStdString() + "\"");
                }
                if (!read.ok()) {
                    return read;
                }
            }
        } else if (name == "rights") {
            if (!member.value().isArray()) {
                return invalid(at + " is not an array");
            }
            std::vector<std::pair<std::string, std::string>> rights;
            for (const QJsonValue& right : member.value().toArray()) {
                const QJsonObject fields = right.toObject();
                // Two members in all, with both names present, leaves no room for an unknown
                // third.
                const bool wellFormed = right.isObject() && fields.size() == 2 && fields.value("title").isString() &&
                                        fields.value("exercisedAt").isString() &&
                                        !fields.value("title").toString().isEmpty() &&
                                        !fields.value("exercisedAt").toString().isEmpty();
                if (!wellFormed) {
                    return invalid(at + " holds something that is not {\"title\": ..., \"exercisedAt\": ...}");
                }
                rights.emplace_back(fields.value("title").toString().toStdString(),
                                    fields.value("exercisedAt").toString().toStdString());
            }
            facts.rights = std::move(rights);
        } else {
            return invalid(where + " has an unknown member \"" + name + "\"");
        }
        if (!read.ok()) {
            return read;
        }
    }
    return Status();
}

}  // namespace

// Reads into a fresh object and hands it over only at the end, so on an error `result` still holds
// its earlier facts. Unknown members are errors at this level too, so a misspelt name is reported
// rather than passed over.
Status ProcessingFacts::fromJson(const QJsonValue& processing, ProcessingFacts& result)
{
    if (!processing.isObject()) {
        return invalid("it is not an object");
    }
    auto read = std::make_shared<Facts>();
    const QJsonObject object = processing.toObject();
    for (auto member = object.begin(); member != object.end(); ++member) {
        const QString& name = member.key();
        // Picks the field for the three members that are plain strings, so they share one check;
        // null sends the name on to "policies" or to the unknown-member error.
        std::string* text = name == QLatin1String("controllerId")        ? &read->controllerId
                            : name == QLatin1String("controllerAddress") ? &read->controllerAddress
                            : name == QLatin1String("legalBasis")        ? &read->legalBasis
                                                                         : nullptr;
        if (text != nullptr) {
            if (!member.value().isString() || member.value().toString().isEmpty()) {
                return invalid(name.toStdString() + " is not a non-empty string");
            }
            if (name == QLatin1String("legalBasis") && !isConcept(member.value().toString())) {
                return invalid("legalBasis is neither a term (dpv:) nor an http(s) IRI");
            }
            *text = member.value().toString().toStdString();
        } else if (name == QLatin1String("policies")) {
            if (!member.value().isObject()) {
                return invalid("policies is not an object");
            }
            const QJsonObject policies = member.value().toObject();
            for (auto policy = policies.begin(); policy != policies.end(); ++policy) {
                const std::string key = policy.key().toStdString();
                // "*" fills the entry for every policy and any other key gets its own. The two are
                // kept apart here, not merged. A key with an empty object still creates its entry
                // in byPolicy.
                PolicyFacts& facts = key == "*" ? read->everyPolicy : read->byPolicy[key];
                if (const Status parsed = readPolicy(policy.value(), "policies." + key, facts); !parsed.ok()) {
                    return parsed;
                }
            }
        } else {
            return invalid("unknown member \"" + name.toStdString() + "\"");
        }
    }
    result.facts = std::move(read);
    return Status();
}

}  // namespace consentry::engine
