// The DPV consent records: the DPV guide's record of ISO/IEC TS 27560,
// written field by field as JSON-LD lines.
#include "consentry/engine/ReceiptExport.h"

#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include "JsonText.h"

namespace consentry::engine {

namespace {

// Goes raw into the start of each record, so it has to be well-formed JSON as it stands. A prefix
// used in a key, type or id further down must be declared here, or a JSON-LD reader cannot expand
// it; the xsd: types of literals depend on it too.
constexpr std::string_view context =
    R"({"dct":"http://purl.org/dc/terms/","dpv":"https://w3id.org/dpv#","loc":"https://w3id.org/dpv/loc#",)"
    R"("pd":"https://w3id.org/dpv/pd#","rdf":"http://www.w3.org/1999/02/22-rdf-syntax-ns#",)"
    R"("schema":"https://schema.org/","skos":"http://www.w3.org/2004/02/skos/core#",)"
    R"("xsd":"http://www.w3.org/2001/XMLSchema#"})";

// The guide's IRI for a record of the default schema.
constexpr std::string_view conformsTo = "https://w3id.org/dpv/schema/dpv-27560#record";

// How a consent is changed or withdrawn with the SDK, where it is done.
constexpr std::string_view withdrawnWhere =
    "the privacy settings of the application that asked, or the person's Consentry settings "
    "(consentry-settings, or the consentry command)";

// A concept the host names: a term of DPV or of its personal-data and
// location extensions, or an IRI of its own.
bool isConcept(const QString& name)
{
    // Anchored at both ends, so a prefix other than the three is refused ("ex:Thing"), as is a
    // bare word or an empty string. The parser relies on that last case: a JSON value of another
    // type reads as an empty string and so fails here.
    static const QRegularExpression form(
        QStringLiteral(R"(^(?:(?:dpv|pd|loc):[A-Za-z][A-Za-z0-9_-]*|https?://[^\s"<>\\{}|^`]+)$)"));
    return form.match(name).hasMatch();
}

// An ISO 8601 duration with at least one part: P6M, P1Y2M, PT12H.
bool isDuration(const QString& text)
{
    // The parts are all optional, so the two lookaheads do the work of demanding one: "P" and "PT"
    // fail, and so does "P1YT", whose T has no digit after it. The order of units is fixed, and M
    // means months before the T and minutes after it.
    static const QRegularExpression form(
        QStringLiteral(R"(^P(?=\d|T\d)(?:\d+Y)?(?:\d+M)?(?:\d+W)?(?:\d+D)?(?:T(?=\d)(?:\d+H)?(?:\d+M)?(?:\d+S)?)?$)"));
    return form.match(text).hasMatch();
}

}  // namespace

// A kind of personal data: a DPV data category, described, or both.
struct DataCategory {
    // Empty when the host gave a description alone; write() then leaves out skos:broader.
    std::string concept;
    // Empty when the host gave the category as a plain term.
    std::string description;
};

// An unset optional means the host said nothing, and the lookup falls through to the "*" policy. A
// list that is set but empty is an answer of its own: it hides the "*" list, and write() then
// treats the fact as not given.
struct PolicyFacts {
    std::optional<std::vector<DataCategory>> personalData;
    std::optional<std::vector<std::string>> storageLocations;
    std::optional<std::string> storageDuration;  // ISO 8601, or "until-withdrawn"
    std::optional<std::vector<std::string>> recipients;
    std::optional<std::vector<std::pair<std::string, std::string>>> rights;  // title, where exercised
};

// The parsed "processing" object. The three texts apply to all policies alike. An empty one means
// it was not given, which is unambiguous because fromJson refuses an empty string for them.
struct ProcessingFacts::Facts {
    std::string controllerId;
    std::string controllerAddress;
    std::string legalBasis;
    PolicyFacts everyPolicy;  // "*"
    // Keyed by the name that receipts carry as policyName, matched exactly. An entry overrides
    // everyPolicy field by field, not as a whole.
    std::map<std::string, PolicyFacts> byPolicy;
};

// The pointer is set from the start, to facts that are all absent, so that DpvRecords can
// dereference it without a test even when the host configured nothing.
ProcessingFacts::ProcessingFacts() : facts(std::make_shared<Facts>()) {}
ProcessingFacts::~ProcessingFacts() = default;
// Copies share one Facts. fromJson puts a new one in place instead of changing the shared one, so
// copies made earlier keep what they had.
ProcessingFacts::ProcessingFacts(const ProcessingFacts& other) = default;
ProcessingFacts& ProcessingFacts::operator=(const ProcessingFacts& other) = default;

namespace {

Status invalid(const std::string& what)
{
    return Status(Status::Code::Invalid, "\"processing\": " + what);
}

// Reads an array of non-empty strings, with each item also checked by isConcept when `concepts` is
// set. The items gather in a local vector, so `into` stays untouched on failure. An empty array is
// accepted and leaves `into` set but empty, which differs from never calling this.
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

// Fills one policy's facts from its object and stops at the first bad member. Unknown members are
// errors, so a misspelt name is reported instead of silently losing a fact. Members read before an
// error stay in `facts`; that is harmless because fromJson drops the whole parse.
Status readPolicy(const QJsonValue& value, const std::string& where, PolicyFacts& facts)
{
    if (!value.isObject()) {
        return invalid(where + " is not an object");
    }
    const QJsonObject object = value.toObject();
    for (auto member = object.begin(); member != object.end(); ++member) {
        const std::string name = member.key().toStdString();
        const std::string at = where + "." + name;
        // Starts as success and is set by the branches that call readList; the other branches
        // return their errors directly.
        Status read;
        if (name == "personalData") {
            if (!member.value().isArray()) {
                return invalid(at + " is not an array");
            }
            std::vector<DataCategory> categories;
            for (const QJsonValue& item : member.value().toArray()) {
                DataCategory category;
                // An empty object when the item is a string; the isObject test below keeps that
                // from counting as a description.
                const QJsonObject described = item.toObject();
                if (item.isString() && isConcept(item.toString())) {
                    // The size test refuses extra members: one member is allowed with a
                    // description alone, two with a category beside it. A description is required
                    // in the object form, so {"category": "pd:X"} fails while the plain string
                    // "pd:X" passes. A category that is not a string reads as empty and fails
                    // isConcept.
                    category.concept = item.toString().toStdString();
                } else if (item.isObject() && described.value("description").isString() &&
                           !described.value("description").toString().isEmpty() &&
                           described.size() == (described.contains("category") ? 2 : 1) &&
                           (!described.contains("category") || isConcept(described.value("category").toString()))) {
                    category.description = described.value("description").toString().toStdString();
                    // Without a category the missing value reads as an empty string, which is how
                    // DataCategory marks it absent.
                    category.concept = described.value("category").toString().toStdString();
                } else {
                    return invalid(at + " holds something that is neither a term (dpv:, pd:) or an http(s) IRI nor"
                                        " {\"description\": ..., \"category\": ...}");
                }
                categories.push_back(std::move(category));
            }
            facts.personalData = std::move(categories);
        } else if (name == "recipients") {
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
                    // A value that is not a string, such as the number 6, reads as empty here and
                    // is refused by the test that follows, so no separate type check is needed.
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
                // The size test comes with the two named fields so that a third member is an error
                // too, as elsewhere in this parser.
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

// Parses the host's "processing" value strictly and all or nothing: the facts are built in a fresh
// object, and `result` gets it only after the last member has passed. On an error `result` keeps
// its former facts, and the Status names the member at fault by its path, such as
// policies.NAME.storage.duration.
Status ProcessingFacts::fromJson(const QJsonValue& processing, ProcessingFacts& result)
{
    if (!processing.isObject()) {
        return invalid("it is not an object");
    }
    auto read = std::make_shared<Facts>();
    const QJsonObject object = processing.toObject();
    for (auto member = object.begin(); member != object.end(); ++member) {
        const QString& name = member.key();
        // Picks the field to fill for the three plain texts, so that they share one type and
        // emptiness check. Null sends the name on to "policies" or to the unknown-member error.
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
                // Indexing creates the entry, so even {} makes one for that policy. With its
                // fields unset, it still falls back to "*" for all of them.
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

namespace {

// Indexed by Gap, so a new name has to be put at the same position in both lists.
constexpr const char* gapNames[] = {"personal data",      "storage condition", "recipients",
                                    "jurisdiction",       "controller",        "controller contact",
                                    "controller address", "notice",            "notice language"};
enum Gap { PersonalData, Storage, Recipients, Jurisdiction, Controller, Contact, Address, Notice, Language };

// A text the receipt holds as bytes: a string when it is UTF-8, else its
// bytes as a base64 literal, so that none is replaced.
void literal(json::Writer& out, std::string_view bytes)
{
    if (json::isUtf8(bytes)) {
        out.string(bytes);
        return;
    }
    std::string base64;
    json::appendBase64(base64, bytes);
    out.beginObject().member("@value", base64).member("@type", "xsd:base64Binary").endObject();
}

// A concept the host named, as a node: a DPV term as itself, any other
// typed as `type` so that what it is can be read without its vocabulary.
void concept(json::Writer& out, const std::string& name, std::string_view type)
{
    out.beginObject().member("@id", name);
    if (name.compare(0, 4, "dpv:") != 0) {
        out.member("@type", type);
    }
    out.endObject();
}

// A language folder ("pt_BR", "sr@latin") as a BCP 47 tag ("pt-BR",
// "sr-Latn"), as dct:language recommends.
std::string languageTag(const std::string& folder)
{
    // The part before the '@', or the whole folder when there is none, since substr then takes the
    // rest of the string.
    std::string tag = folder.substr(0, folder.find('@'));
    for (char& c : tag) {
        c = c == '_' ? '-' : c;
    }
    const std::size_t at = folder.find('@');
    if (at != std::string::npos) {
        const std::string modifier = folder.substr(at + 1);
        // Only the two script modifiers have a tag; another one is dropped, so "ca@valencia" gives
        // "ca".
        tag += modifier == "latin" ? "-Latn" : modifier == "cyrillic" ? "-Cyrl" : "";
    }
    return tag;
}

// Decides whether an id may stand in a urn:uuid: IRI. It looks at the length and the characters,
// not at where the hyphens are. An id that fails costs the record its @id, but the id is still
// written as dct:identifier.
bool isUuidLike(const std::string& id)
{
    return !id.empty() && id.size() <= 64 &&
           id.find_first_not_of("0123456789abcdefABCDEF-") == std::string::npos;
}

// An event that matches none of the known names, an empty one included, becomes
// dpv:ConsentUnknown, so that the record has a status in all cases.
std::string_view statusOf(const ConsentReceipt& receipt)
{
    const std::string& event = receipt.event;
    return event == events::given       ? "dpv:ConsentGiven"
           : event == events::refused   ? "dpv:ConsentRefused"
           : event == events::withdrawn ? "dpv:ConsentWithdrawn"
           : event == events::expired   ? "dpv:ConsentExpired"
           : event == events::dismissed ? "dpv:ConsentRequestDeferred"
           // Recorded, overtaken (an administrator's value) and never in force.
           : event == events::notApplied ? "dpv:ConsentInvalidated"
                                         // An answer the host named no event for.
                                         : "dpv:ConsentUnknown";
}

// How long the event holds, by the SDK's rules.
void durationOf(json::Writer& out, const ConsentReceipt& receipt)
{
    const auto until = [&](std::string_view event) {
        out.beginObject().member("@type", "dpv:UntilEventDuration").member("rdf:value", event).endObject();
    };
    if (receipt.event == events::given) {
        until(receipt.lifetime == lifetimes::once ? "the end of this run of the application"
                                                  : "its withdrawal, or its expiry by the application's rules");
    } else if (receipt.event == events::dismissed) {
        until("the application's next question");
    } else if (receipt.event == events::notApplied) {
        out.beginObject()
            .member("@type", "dpv:FixedOccurrencesDuration")
            .key("rdf:value")
            .number(0)
            .endObject();
    } else {
        until("the person's next decision");
    }
}

// Turns the method names known here into words for a reader. An unknown one gives an empty view,
// which tells write() to put out the method as the receipt has it. The words are literals, so the
// view outlives the call.
std::string_view indicationOf(const std::string& method)
{
    return method == "dialog"                  ? "answered in the application's consent dialog"
           : method == "console"               ? "answered at the terminal"
           : method == "fixed"                 ? "answered by the application itself, without asking"
           : method == standingPreference      ? "the person's standing preference, without asking"
           : method == expiries::validity      ? "expired: older than the application's validity for it"
           : method == expiries::futureDated   ? "expired: dated later than now, so that its age cannot be told"
           : method == expiries::textChanged   ? "expired: given on a consent text that has changed since"
                                               : std::string_view();
}

}  // namespace

// What has to last from one write() to the next. The facts and the principal stay as constructed,
// while the notices and gaps grow with the records written.
struct DpvRecords::State {
    ProcessingFacts facts;
    std::string principal;
    std::unordered_map<std::string, std::vector<std::string>> recipients;  // by receipt id
    // The last notice per policy that had both a text hash and a language. write() reads and
    // updates it, so receipts should come oldest first: a withdrawal written before its consent
    // finds nothing here.
    std::map<std::string, std::pair<std::string, std::string>> notices;    // by policy: text hash, language
    // In the order first met, over all records written; gapsMet keeps a name from being listed
    // again when further records lack the same thing.
    std::vector<std::string> gaps;
    std::set<int> gapsMet;

    void gap(Gap which)
    {
        if (gapsMet.insert(which).second) {
            gaps.emplace_back(gapNames[which]);
        }
    }

    // Looks up one field for a policy: the policy's own value if set, else the "*" value, else an
    // empty one. If "*" sets recipients and storage and the policy sets recipients alone, the
    // policy keeps its own recipients and takes the storage from "*".
    template <typename Field>
    const Field& fact(const std::string& policy, std::optional<Field> PolicyFacts::*field) const
    {
        // Static because a reference to it is returned. Callers test the result with empty() and
        // need not know which of the three sources it came from.
        static const Field none{};
        const auto found = facts.facts->byPolicy.find(policy);
        if (found != facts.facts->byPolicy.end() && (found->second.*field).has_value()) {
            return *(found->second.*field);
        }
        const auto& every = facts.facts->everyPolicy.*field;
        return every.has_value() ? *every : none;
    }
};

// An empty ProcessingFacts is fine here: the records then lack the facts that the host would have
// supplied, and gaps() names them.
DpvRecords::DpvRecords(ProcessingFacts facts, const QString& principal) : state(std::make_unique<State>())
{
    state->facts = std::move(facts);
    state->principal = principal.toStdString();
}

// Defined here, where State is complete, because the unique_ptr member has to delete it.
DpvRecords::~DpvRecords() = default;

// Notes where data went under one receipt, once per destination and in the order added. write()
// reads the list while it writes that receipt, so a destination added afterwards does not reach
// the record.
void DpvRecords::addRecipient(const std::string& receiptId, const std::string& destination)
{
    std::vector<std::string>& to = state->recipients[receiptId];
    for (const std::string& known : to) {
        if (known == destination) {
            return;
        }
    }
    to.push_back(destination);
}

// Complete only once the last record is written, since write() adds to it as it goes. The result
// is a copy.
std::vector<std::string> DpvRecords::gaps() const
{
    return state->gaps;
}

// Replaces `line` with one record, built front to back by a streaming writer, so each key needs
// exactly one value and each begin its end, in order. An absent fact leaves out its property and
// is noted as a gap instead of failing. The call also changes the state: it remembers the notice
// that later records of the same policy may need.
void DpvRecords::write(std::string& line, const ConsentReceipt& receipt)
{
    State& s = *state;
    const ProcessingFacts::Facts& facts = *s.facts.facts;
    const std::string& policy = receipt.policyName;
    line.clear();
    json::Writer out(line);
    out.beginObject().key("@context").raw(context);
    if (isUuidLike(receipt.receiptId)) {
        out.member("@id", "urn:uuid:" + receipt.receiptId);
    }
    out.member("@type", "dpv:ConsentRecord");
    out.key("dct:identifier");
    // The receipt's own texts go through literal() because they may not be UTF-8. Those from the
    // host's JSON or from the principal come out of a QString and can be written as plain members.
    literal(out, receipt.receiptId);
    out.reference("dct:conformsTo", conformsTo);
    // The id is a blank node that dpv:isIndicatedBy points to at the end of the record, so the two
    // names must stay the same.
    out.key("dpv:hasDataSubject")
        .beginObject()
        .member("@id", "_:subject")
        .member("@type", "dpv:DataSubject")
        .member("dct:identifier", s.principal)
        .endObject();

    // The processing the consent is for.
    out.key("dpv:hasProcess").beginObject().member("@type", "dpv:Process");
    out.key("dpv:hasPurpose").beginObject().member("@type", "dpv:Purpose").key("dct:title");
    literal(out, policy);
    if (!receipt.purpose.empty()) {
        out.key("dct:description");
        literal(out, receipt.purpose);
    }
    out.endObject();
    out.key("dpv:hasLegalBasis").beginObject();
    // A basis the host stated wins for all policies and kinds of answer, and the receipt's actor
    // and method then play no part.
    if (!facts.legalBasis.empty()) {
        out.member("@id", facts.legalBasis);
    } else {
        // The kind of consent, from how it was collected.
        out.member("@id", receipt.actor == "fixed"                 ? "dpv:UninformedConsent"
                          : receipt.method == standingPreference ? "dpv:ExpressedConsent"
                                                                 : "dpv:ExplicitlyExpressedConsent");
    }
    out.endObject();

    const auto& personalData = s.fact(policy, &PolicyFacts::personalData);
    if (personalData.empty()) {
        s.gap(PersonalData);
    } else {
        out.key("dpv:hasPersonalData").beginArray();
        for (const DataCategory& category : personalData) {
            out.beginObject().member("@type", "dpv:PersonalData");
            if (!category.concept.empty()) {
                out.reference("skos:broader", category.concept);
            }
            if (!category.description.empty()) {
                out.member("dct:description", category.description);
            }
            out.endObject();
        }
        out.endArray();
    }

    const auto& locations = s.fact(policy, &PolicyFacts::storageLocations);
    const auto& duration = s.fact(policy, &PolicyFacts::storageDuration);
    // One of the two is enough for a storage condition, so a policy with a duration but no
    // location is not listed as a gap.
    if (locations.empty() && duration.empty()) {
        s.gap(Storage);
    } else {
        out.key("dpv:hasStorageCondition").beginArray();
        if (!locations.empty()) {
            out.beginObject().member("@type", "dpv:StorageLocation").key("dpv:hasLocation").beginArray();
            for (const std::string& location : locations) {
                concept(out, location, "dpv:Location");
            }
            out.endArray().endObject();
        }
        if (!duration.empty()) {
            out.beginObject().member("@type", "dpv:StorageDuration").key("dpv:hasDuration").beginObject();
            if (duration == "until-withdrawn") {
                out.member("@type", "dpv:UntilEventDuration").member("rdf:value", "the withdrawal of the consent");
            } else {
                out.member("@type", "dpv:TemporalDuration")
                    .key("rdf:value")
                    .beginObject()
                    .member("@value", duration)
                    .member("@type", "xsd:duration")
                    .endObject();
            }
            out.endObject().endObject();
        }
        out.endArray();
    }

    // Written even when the receipt names no controller, because the status of an expiry or a
    // fixed answer refers to this node. Name, contact and address are then each added or noted as
    // a gap on their own.
    out.key("dpv:hasDataController").beginObject().member("@id", "_:controller").member("@type", "dpv:DataController");
    if (receipt.controller.empty()) {
        s.gap(Controller);
    } else {
        out.key("dpv:hasName");
        literal(out, receipt.controller);
        out.key("dpv:hasIdentifier");
        // The host's identifier for itself; else the name it gave.
        literal(out, facts.controllerId.empty() ? receipt.controller : facts.controllerId);
    }
    if (receipt.controllerContact.empty()) {
        s.gap(Contact);
    } else {
        const std::string& contact = receipt.controllerContact;
        // The "://" test keeps an address with an '@' in its path from passing as e-mail. A plain
        // "name@host" goes to schema:email, an http(s) address to schema:url, and anything else,
        // such as a phone number, to schema:description.
        const bool email = contact.find('@') != std::string::npos && contact.find("://") == std::string::npos;
        const bool url = contact.compare(0, 8, "https://") == 0 || contact.compare(0, 7, "http://") == 0;
        out.key("schema:contactPoint").beginObject().member("@type", "schema:ContactPoint");
        out.key(email ? "schema:email" : url ? "schema:url" : "schema:description");
        literal(out, contact);
        out.endObject();
    }
    if (facts.controllerAddress.empty()) {
        s.gap(Address);
    } else {
        out.key("schema:address")
            .beginObject()
            .member("@type", "schema:PostalAddress")
            .member("schema:description", facts.controllerAddress)
            .endObject();
    }
    out.endObject();

    // Declared recipients come from the host's facts and used ones from addRecipient. Both are
    // written into one array, and it is a gap only when there are neither. A destination that is
    // also declared appears twice, once in each form.
    const auto& declared = s.fact(policy, &PolicyFacts::recipients);
    const auto used = s.recipients.find(receipt.receiptId);
    if (declared.empty() && used == s.recipients.end()) {
        s.gap(Recipients);
    } else {
        out.key("dpv:hasRecipient").beginArray();
        for (const std::string& recipient : declared) {
            // readList let these pass without a concept check, so the choice falls here: a term or
            // http(s) IRI becomes the node's @id, a plain name such as "Our print shop" its
            // dpv:hasName.
            const bool iri = isConcept(QString::fromStdString(recipient));
            out.beginObject().member(iri ? "@id" : "dpv:hasName", recipient).member("@type", "dpv:Recipient").endObject();
        }
        if (used != s.recipients.end()) {
            // Where the uses under this consent sent data.
            for (const std::string& destination : used->second) {
                out.beginObject().member("@type", "dpv:Recipient").key("schema:url");
                literal(out, destination);
                out.endObject();
            }
        }
        out.endArray();
    }

    out.key("dpv:hasConsentControl")
        .beginObject()
        .key("@type")
        .beginArray()
        .string("dpv:ProvideConsent")
        .string("dpv:WithdrawConsent")
        .endArray()
        .key("dpv:isExercisedAt")
        .beginObject()
        .member("@type", "dpv:RightExerciseNotice")
        .member("dct:description", withdrawnWhere)
        .endObject()
        .endObject();

    if (receipt.jurisdiction.empty()) {
        s.gap(Jurisdiction);
    } else {
        const std::string& where = receipt.jurisdiction;
        static const QRegularExpression country(QStringLiteral("^[A-Z]{2}$"));
        static const QRegularExpression region(QStringLiteral("^[A-Z]{2}-[A-Z0-9]{1,3}$"));
        const QString code = QString::fromStdString(where);
        out.key("dpv:hasJurisdiction").beginObject();
        // Only a code of the expected shape becomes a loc: term: "DE" gives loc:DE as a country,
        // "US-CA" gives loc:US-CA as a region, and "EU" is picked out first since it has the shape
        // of a country. Other text, such as "Germany" or "de", is kept as the title of a location.
        if (json::isUtf8(where) && (country.match(code).hasMatch() || region.match(code).hasMatch())) {
            out.member("@id", "loc:" + where)
                .member("@type", where == "EU"                       ? "dpv:SupraNationalUnion"
                                 : where.find('-') == std::string::npos ? "dpv:Country"
                                                                        : "dpv:Region");
        } else {
            out.member("@type", "dpv:Location").key("dct:title");
            literal(out, where);
        }
        out.endObject();
    }

    out.key("dpv:hasRight").beginArray();
    // Adds to the right object that is already open and closes just the notice inside it; the
    // caller ends the right itself.
    const auto exercisedAt = [&](std::string_view where) {
        out.key("dpv:isExercisedAt").beginObject().member("@type", "dpv:RightExerciseNotice");
        const bool url = where.substr(0, 8) == "https://" || where.substr(0, 7) == "http://";
        out.member(url ? "schema:url" : "dct:description", where).endObject();
    };
    const auto& rights = s.fact(policy, &PolicyFacts::rights);
    // Not noted as a gap, since there is a right to name in any case. Once the host lists rights
    // of its own, this one is no longer added, so the list has to include withdrawal if it should
    // appear here.
    if (rights.empty()) {
        // The one right the SDK itself gives the person.
        out.beginObject().member("@type", "dpv:DataSubjectRight").member("dct:title", "Right to withdraw consent");
        exercisedAt(withdrawnWhere);
        out.endObject();
    }
    for (const auto& [title, where] : rights) {
        out.beginObject().member("@type", "dpv:DataSubjectRight").member("dct:title", title);
        exercisedAt(where);
        out.endObject();
    }
    out.endArray();

    out.key("dpv:hasService").beginObject().member("@type", "dpv:Service").key("dct:title");
    literal(out, receipt.application);
    if (!receipt.applicationVersion.empty()) {
        out.key("schema:softwareVersion");
        literal(out, receipt.applicationVersion);
    }
    out.endObject();
    out.endObject();  // the process

    // The notice shown; a withdrawal, which shows none, names the one the
    // consent it ends was given on.
    // One that names the text but not its language (an expiry, an answer
    // not applied) takes the language the text was shown in.
    std::pair<std::string, std::string> notice{receipt.textSha256, receipt.language};
    const auto known = s.notices.find(policy);
    // Traced: a consent with hash H in "de" is remembered. A withdrawal without a hash then takes
    // both H and "de". An expiry that carries H but no language takes "de" alone, and only because
    // the hashes agree: for another text the language stays empty and becomes a gap.
    if (!json::isHexSha256(notice.first) && known != s.notices.end()) {
        notice = known->second;
    } else if (notice.second.empty() && known != s.notices.end() && known->second.first == notice.first) {
        notice.second = known->second.second;
    }
    // Only a complete pair is remembered, so a receipt that lacks the language cannot erase one
    // known from before.
    if (json::isHexSha256(notice.first) && !notice.second.empty()) {
        s.notices[policy] = notice;
    }
    if (!json::isHexSha256(notice.first)) {
        s.gap(Notice);
    } else {
        // The notice is identified by the hash of its text, so records given on the same text
        // point to the same node.
        out.key("dpv:hasNotice")
            .beginObject()
            .member("@id", json::niOfSha256(notice.first))
            .member("@type", "dpv:ConsentNotice");
        if (notice.second.empty()) {
            s.gap(Language);
        } else {
            out.key("dct:language");
            literal(out, languageTag(notice.second));
        }
        out.endObject();
    }

    // The event.
    out.key("dpv:hasConsentStatus").beginObject().member("@type", statusOf(receipt));
    out.key("dpv:isIndicatedAtTime").beginObject().key("@value");
    literal(out, receipt.time);
    out.member("@type", "xsd:dateTime").endObject();
    // The person, or the application for what it did by its own rules.
    const bool byApplication = receipt.actor == "fixed" || receipt.event == events::expired;
    out.reference("dpv:isIndicatedBy", byApplication ? "_:controller" : "_:subject");
    out.key("dpv:hasIndicationMethod");
    // The fallback goes through literal() because the method is then receipt text, while the known
    // words are plain literals of this program.
    const std::string_view words = indicationOf(receipt.method);
    if (!words.empty()) {
        out.string(words);
    } else {
        literal(out, receipt.method);
    }
    out.key("dpv:hasDuration");
    durationOf(out, receipt);
    out.endObject();
    out.endObject();
}

// For a single receipt on its own. The DpvRecords lives for this call, so there are no host facts,
// no used recipients and no earlier notice: a withdrawal without a text hash gets no
// dpv:hasNotice, and the gaps are not reported.
void writeDpvJson(std::string& line, const ConsentReceipt& receipt, const QString& principal)
{
    DpvRecords(ProcessingFacts(), principal).write(line, receipt);
}

// Parses the written line back instead of building the object separately, so both forms come from
// the one writer. QJsonDocument gives an empty object if the text does not parse.
QJsonObject dpvConsentRecord(const ConsentReceipt& receipt, const QString& principal)
{
    std::string line;
    writeDpvJson(line, receipt, principal);
    return QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
}

}  // namespace consentry::engine
