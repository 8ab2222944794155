// The DPV consent records: the DPV guide's record of ISO/IEC TS 27560,
// written field by field as JSON-LD lines.
#include "consentry/engine/ReceiptExport.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <QJsonDocument>

#include "DpvFacts.h"
#include "JsonText.h"

namespace consentry::engine {

using dpv::DataCategory;
using dpv::Facts;
using dpv::isConcept;
using dpv::PolicyFacts;

namespace {

// Repeated in each record, so that a line can be read without the others. It is put in as raw
// JSON, and a prefix used anywhere below must be declared here.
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

// Indexed by Gap, so the two lists must keep the same order.
constexpr const char* gapNames[] = {"personal data",  "storage condition",  "recipients",         "jurisdiction",
                                    "controller",     "controller contact", "controller address", "notice",
                                    "notice language"};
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
    // A "loc:" or "pd:" term therefore gets the type too, and so does an IRI of the host's own.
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
    // "sr_RS@latin" becomes "sr-RS-Latn". Without an '@' the whole folder name is taken, and a
    // modifier other than the two scripts is dropped: "ca@valencia" gives "ca".
    std::string tag = folder.substr(0, folder.find('@'));
    for (char& c : tag) {
        c = c == '_' ? '-' : c;
    }
    const std::size_t at = folder.find('@');
    if (at != std::string::npos) {
        const std::string modifier = folder.substr(at + 1);
        tag += modifier == "latin" ? "-Latn" : modifier == "cyrillic" ? "-Cyrl" : "";
    }
    return tag;
}

// Looks at the characters and the length, not at the grouping: what passes can stand in an IRI
// without being escaped.
bool isUuidLike(const std::string& id)
{
    return !id.empty() && id.size() <= 64 && id.find_first_not_of("0123456789abcdefABCDEF-") == std::string::npos;
}

// The result views a literal, so it stays valid after the receipt is gone.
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
    // A lifetime of once ends with the run, and any other with withdrawal or expiry. Refused,
    // withdrawn, expired and unknown events take the last branch: they hold until the person
    // decides anew.
    if (receipt.event == events::given) {
        until(receipt.lifetime == lifetimes::once ? "the end of this run of the application"
                                                  : "its withdrawal, or its expiry by the application's rules");
    } else if (receipt.event == events::dismissed) {
        until("the application's next question");
    } else if (receipt.event == events::notApplied) {
        // Zero occurrences, since such an answer was at no time in force.
        out.beginObject().member("@type", "dpv:FixedOccurrencesDuration").key("rdf:value").number(0).endObject();
    } else {
        until("the person's next decision");
    }
}

// Gives an empty string for a method it has no words for, and the caller then writes the method
// itself.
std::string indicationOf(const std::string& method)
{
    // Cuts the suffix off by its length and words what is left, so it relies on
    // claimedAsPersonsRequest() being true just for methods that end in it. "dialog" with the
    // suffix reads as the dialog's words and then the addition; an unknown method with the suffix
    // stays empty, not half worded.
    if (claimedAsPersonsRequest(method)) {
        const std::string asked = indicationOf(method.substr(0, method.size() - std::strlen(userInitiatedSuffix)));
        return asked.empty() ? asked : asked + ", on a request the application called the person's own";
    }
    return method == "dialog"                ? "answered in the application's consent dialog"
           : method == "console"             ? "answered at the terminal"
           : method == "fixed"               ? "answered by the application itself, without asking"
           : method == standingPreference    ? "the person's standing preference, without asking"
           : method == expiries::validity    ? "expired: older than the application's validity for it"
           : method == expiries::futureDated ? "expired: dated later than now, so that its age cannot be told"
           : method == expiries::textChanged ? "expired: given on a consent text that has changed since"
                                             : std::string();
}

}  // namespace

}  // namespace consentry::engine

namespace consentry::dpv {

using namespace consentry::engine;

// The parts of a record that depend on the policy alone, made once each:
// what the host says of its processing.
struct PolicyParts {
    // Text ready to be put into each record, so a policy's facts are turned into JSON once however
    // many receipts it has.
    std::string dataAndStorage;      // members of the process
    std::string declaredRecipients;  // recipients, as items of an array
    std::string controlsAndRights;   // members of the process
    // Kept beside the text because write() has to tell which of the two is missing, and the joined
    // text does not show that.
    bool personalDataGiven = false;
    bool storageGiven = false;
};

namespace {

// The members one object would hold, without its braces, for a part put
// into a larger one.
template <typename Write>
std::string membersOf(Write write)
{
    // Writes a whole object and cuts off its first and last character: {"a":1} leaves "a":1, and
    // {} leaves an empty string, which a caller must not put in as if it were a member.
    std::string object;
    json::Writer out(object);
    out.beginObject();
    write(out);
    out.endObject();
    return object.substr(1, object.size() - 2);
}

// As membersOf(), but the value stays whole, to follow a key or stand in an array.
template <typename Write>
std::string valueOf(Write write)
{
    std::string value;
    json::Writer out(value);
    write(out);
    return value;
}

// A text shorter than the prefix simply does not match. The comparison minds case, so a scheme in
// capitals is not taken for a URL.
bool isHttp(std::string_view text)
{
    return text.substr(0, 8) == "https://" || text.substr(0, 7) == "http://";
}

bool isUpperOrDigit(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// "DE" a country, "DE-BY" a region of one, "EU" the union: ISO 3166 codes,
// as DPV's location extension names them.
std::string_view locationKind(const std::string& code)
{
    // The shape alone decides; no list of codes is consulted. "DE-BY" passes with two characters
    // after the hyphen, where one to three are allowed. "de" or "Germany" gives an empty kind, and
    // jurisdictionOf() then writes it as a title.
    const bool country = code.size() >= 2 && code[0] >= 'A' && code[0] <= 'Z' && code[1] >= 'A' && code[1] <= 'Z';
    if (country && code.size() == 2) {
        return code == "EU" ? "dpv:SupraNationalUnion" : "dpv:Country";
    }
    if (country && code.size() >= 4 && code.size() <= 6 && code[2] == '-' &&
        std::all_of(code.begin() + 3, code.end(), isUpperOrDigit)) {
        return "dpv:Region";
    }
    return {};
}

}  // namespace

// What the records remember from line to line.
struct Records {
    // Must not be null: fact(), controllerOf() and write() read through it without a check. The
    // facts stay the same from the first record to the last, which is what lets the results below
    // be cached.
    std::shared_ptr<const Facts> facts;
    std::string dataSubject;                                               // the member, whole
    std::unordered_map<std::string, std::vector<std::string>> recipients;  // by receipt id
    // The notice each policy's consent was last given on, named as written.
    struct Notice {
        std::string sha256;
        std::string language;
        std::string name;  // ni:///sha-256;...
        std::string tag;   // the language, as BCP 47 writes it
    };
    // Read and updated by write(), so a policy's receipts must come in the order they happened for
    // a withdrawal to find the notice it ends.
    std::unordered_map<std::string, Notice> notices;  // by policy
    std::unordered_map<std::string, PolicyParts> policies;
    std::unordered_map<std::string, std::string> jurisdictions;              // the value, by the receipt's field
    std::map<std::pair<std::string, std::string>, std::string> controllers;  // the value, by name and contact
    // Points into the map above. Inserting into a std::map moves no element and nothing is erased
    // here, so it stays valid.
    const std::pair<const std::pair<std::string, std::string>, std::string>* lastController =
        nullptr;  // as a line before
    // In the order first met; gapsMet keeps each from being listed twice.
    std::vector<std::string> gaps;
    std::set<int> gapsMet;

    // A thousand receipts without a jurisdiction add "jurisdiction" once.
    void gap(Gap which)
    {
        if (gapsMet.insert(which).second) {
            gaps.emplace_back(gapNames[which]);
        }
    }

    // The policy's own value comes first, then the one for every policy, then an empty one. A list
    // the host set but left empty counts as its own value, so it hides the general one and does
    // not fall back to it.
    template <typename Field>
    const Field& fact(const std::string& policy, std::optional<Field> PolicyFacts::*field) const
    {
        // One for each type of field, and static so that the reference returned outlives the call.
        static const Field none{};
        const auto found = facts->byPolicy.find(policy);
        if (found != facts->byPolicy.end() && (found->second.*field).has_value()) {
            return *(found->second.*field);
        }
        const auto& every = facts->everyPolicy.*field;
        return every.has_value() ? *every : none;
    }

    const PolicyParts& partsOf(const std::string& policy);
    const std::string& controllerOf(const ConsentReceipt& receipt);
    const std::string& jurisdictionOf(const std::string& where);
};

// The reference stays valid while other policies are added, since an unordered_map does not move
// its elements when it grows. Gaps are left to write(), which reads the two flags.
const PolicyParts& Records::partsOf(const std::string& policy)
{
    if (const auto known = policies.find(policy); known != policies.end()) {
        return known->second;
    }
    PolicyParts parts;
    const auto& personalData = fact(policy, &PolicyFacts::personalData);
    const auto& locations = fact(policy, &PolicyFacts::storageLocations);
    const auto& duration = fact(policy, &PolicyFacts::storageDuration);
    // fact() gives an empty list for what is not stated, so an absent list and an empty one both
    // count as not given.
    parts.personalDataGiven = !personalData.empty();
    parts.storageGiven = !locations.empty() || !duration.empty();
    parts.dataAndStorage = membersOf([&](json::Writer& out) {
        if (!personalData.empty()) {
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
        // With neither data nor storage stated nothing has been written, and the part comes out
        // empty.
        if (!parts.storageGiven) {
            return;
        }
        out.key("dpv:hasStorageCondition").beginArray();
        if (!locations.empty()) {
            out.beginObject().member("@type", "dpv:StorageLocation").key("dpv:hasLocation").beginArray();
            for (const std::string& location : locations) {
                concept(out, location, "dpv:Location");
            }
            out.endArray().endObject();
        }
        // Location and duration are separate items of one array, so a host may state either
        // without the other.
        if (!duration.empty()) {
            out.beginObject().member("@type", "dpv:StorageDuration").key("dpv:hasDuration").beginObject();
            // Anything but the one keyword is written as it stands, typed as an ISO 8601 duration:
            // "P6M" becomes the value of an xsd:duration.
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
    });
    // Joined with commas but without brackets, because write() puts the destinations of actual
    // uses into the same array. A recipient that is a concept becomes the node's identifier, any
    // other its name.
    for (const std::string& recipient : fact(policy, &PolicyFacts::recipients)) {
        parts.declaredRecipients +=
            (parts.declaredRecipients.empty() ? "" : ",") + valueOf([&](json::Writer& out) {
                out.beginObject()
                    .member(isConcept(QString::fromStdString(recipient)) ? "@id" : "dpv:hasName", recipient)
                    .member("@type", "dpv:Recipient")
                    .endObject();
            });
    }
    // The settings node is described once, under the control, and the default right refers to it
    // by "_:settings". Such a label holds within one JSON-LD document, so each record can use it
    // again.
    parts.controlsAndRights = membersOf([&](json::Writer& out) {
        // Where the person changes or withdraws it, the one node both the
        // control and the right name.
        out.key("dpv:hasConsentControl")
            .beginObject()
            .key("@type")
            .beginArray()
            .string("dpv:ProvideConsent")
            .string("dpv:WithdrawConsent")
            .endArray()
            .key("dpv:isExercisedAt")
            .beginObject()
            .member("@id", "_:settings")
            .member("@type", "dpv:RightExerciseNotice")
            .member("dct:description", withdrawnWhere)
            .endObject()
            .endObject();
        out.key("dpv:hasRight").beginArray();
        const auto& rights = fact(policy, &PolicyFacts::rights);
        // This is a default, not an addition: rights the host states take its place, and
        // withdrawal is then listed as a right if the host lists it.
        if (rights.empty()) {
            // The one right the SDK itself gives the person.
            out.beginObject()
                .member("@type", "dpv:DataSubjectRight")
                .member("dct:title", "Right to withdraw consent")
                .reference("dpv:isExercisedAt", "_:settings")
                .endObject();
        }
        for (const auto& [title, where] : rights) {
            out.beginObject().member("@type", "dpv:DataSubjectRight").member("dct:title", title);
            out.key("dpv:isExercisedAt").beginObject().member("@type", "dpv:RightExerciseNotice");
            // A web address is written as a URL, and any other direction, such as "write to our
            // office", as a description.
            out.member(isHttp(where) ? "schema:url" : "dct:description", where).endObject();
            out.endObject();
        }
        out.endArray();
    });
    return policies.emplace(policy, std::move(parts)).first->second;
}

// Looks at the controller of the line before, then in the map, and builds the value last. Gaps are
// noted while building, which is enough: a value found again had its gaps noted the first time.
const std::string& Records::controllerOf(const ConsentReceipt& receipt)
{
    // Compares in place, so that a run of receipts from one controller makes no copies of the
    // strings for a key.
    if (lastController != nullptr && lastController->first.first == receipt.controller &&
        lastController->first.second == receipt.controllerContact) {
        return lastController->second;
    }
    const auto key = std::make_pair(receipt.controller, receipt.controllerContact);
    if (const auto known = controllers.find(key); known != controllers.end()) {
        lastController = &*known;
        return known->second;
    }
    const Facts& host = *facts;
    std::string value = valueOf([&](json::Writer& out) {
        out.beginObject().member("@id", "_:controller").member("@type", "dpv:DataController");
        if (receipt.controller.empty()) {
            gap(Controller);
        } else {
            out.key("dpv:hasName");
            literal(out, receipt.controller);
            out.key("dpv:hasIdentifier");
            // The host's identifier for itself; else the name it gave.
            literal(out, host.controllerId.empty() ? receipt.controller : host.controllerId);
        }
        if (receipt.controllerContact.empty()) {
            gap(Contact);
        } else {
            const std::string& contact = receipt.controllerContact;
            // Tested before the '@', since a web address may hold one too. A contact that is
            // neither a URL nor an email, such as a telephone number, is written as a description.
            const bool url = isHttp(contact);
            const bool email = !url && contact.find('@') != std::string::npos;
            out.key("schema:contactPoint").beginObject().member("@type", "schema:ContactPoint");
            out.key(email ? "schema:email" : url ? "schema:url" : "schema:description");
            literal(out, contact);
            out.endObject();
        }
        if (host.controllerAddress.empty()) {
            gap(Address);
        } else {
            out.key("schema:address")
                .beginObject()
                .member("@type", "schema:PostalAddress")
                .member("schema:description", host.controllerAddress)
                .endObject();
        }
        out.endObject();
    });
    // Points at the map's own element and not at the local value, so that the next line can use
    // it.
    lastController = &*controllers.emplace(key, std::move(value)).first;
    return lastController->second;
}

// "DE" gives the node loc:DE typed as a country. A text like "Bavaria" fits no code and gives a
// location with that title.
const std::string& Records::jurisdictionOf(const std::string& where)
{
    if (const auto known = jurisdictions.find(where); known != jurisdictions.end()) {
        return known->second;
    }
    std::string value = valueOf([&](json::Writer& out) {
        out.beginObject();
        if (const std::string_view kind = locationKind(where); !kind.empty()) {
            // Needs no literal(): a code that has a kind is made of capitals, digits and a hyphen.
            out.member("@id", "loc:" + where).member("@type", kind);
        } else {
            out.member("@type", "dpv:Location").key("dct:title");
            literal(out, where);
        }
        out.endObject();
    });
    return jurisdictions.emplace(where, std::move(value)).first->second;
}

}  // namespace consentry::dpv

namespace consentry::engine {

using namespace consentry::dpv;

struct DpvRecords::State : dpv::Records {};

DpvRecords::DpvRecords(ProcessingFacts facts, const QString& principal) : state(std::make_unique<State>())
{
    state->facts = std::move(facts.facts);
    // Made once, as the person is the same for all records, and kept as a bare member that write()
    // puts in unchanged.
    state->dataSubject = membersOf([&](json::Writer& out) {
        out.key("dpv:hasDataSubject")
            .beginObject()
            .member("@id", "_:subject")
            .member("@type", "dpv:DataSubject")
            .member("dct:identifier", principal.toStdString())
            .endObject();
    });
}

DpvRecords::~DpvRecords() = default;

// Call it before write() gets the receipt, since that record is then finished and a later
// destination is not added to it. Destinations keep the order they first came in, each once.
void DpvRecords::addRecipient(const std::string& receiptId, const std::string& destination)
{
    std::vector<std::string>& to = state->recipients[receiptId];
    if (std::find(to.begin(), to.end(), destination) == to.end()) {
        to.push_back(destination);
    }
}

// A copy of what has been met so far, so it is complete after the last write().
std::vector<std::string> DpvRecords::gaps() const
{
    return state->gaps;
}

// The line is emptied first, so a caller can pass the same string again and keep its storage. What
// is remembered from earlier receipts feeds into this one, so the order of calls changes the
// result.
void DpvRecords::write(std::string& line, const ConsentReceipt& receipt)
{
    State& s = *state;
    const dpv::Facts& facts = *s.facts;
    const std::string& policy = receipt.policyName;
    line.clear();
    json::Writer out(line);
    out.beginObject().key("@context").raw(context);
    // An identifier of another form leaves the record without an "@id"; it is still written as
    // dct:identifier below.
    if (isUuidLike(receipt.receiptId)) {
        out.member("@id", "urn:uuid:" + receipt.receiptId);
    }
    out.member("@type", "dpv:ConsentRecord");
    out.key("dct:identifier");
    literal(out, receipt.receiptId);
    out.reference("dct:conformsTo", conformsTo);
    out.raw(s.dataSubject);

    // The processing the consent is for.
    out.key("dpv:hasProcess").beginObject().member("@type", "dpv:Process");
    // The policy's name serves as the title, and the purpose shown to the person, when there is
    // one, as the description.
    out.key("dpv:hasPurpose").beginObject().member("@type", "dpv:Purpose").key("dct:title");
    literal(out, policy);
    if (!receipt.purpose.empty()) {
        out.key("dct:description");
        literal(out, receipt.purpose);
    }
    out.endObject();
    // The kind of consent: the host's word, else how it was collected.
    out.reference("dpv:hasLegalBasis", !facts.legalBasis.empty()              ? std::string_view(facts.legalBasis)
                                       : receipt.actor == "fixed"             ? "dpv:UninformedConsent"
                                       : receipt.method == standingPreference ? "dpv:ExpressedConsent"
                                                                              : "dpv:ExplicitlyExpressedConsent");
    // The texts are shared by all receipts of the policy. The reference stays good for the rest of
    // this call, which adds nothing to that map.
    const PolicyParts& parts = s.partsOf(policy);
    if (!parts.personalDataGiven) {
        s.gap(PersonalData);
    }
    if (!parts.storageGiven) {
        s.gap(Storage);
    }
    // An empty part holds no member to put in.
    if (!parts.dataAndStorage.empty()) {
        out.raw(parts.dataAndStorage);
    }
    out.key("dpv:hasDataController").raw(s.controllerOf(receipt));
    const auto used = s.recipients.find(receipt.receiptId);
    // A gap only when neither the host states a recipient nor a use under this receipt sent data
    // anywhere.
    if (parts.declaredRecipients.empty() && used == s.recipients.end()) {
        s.gap(Recipients);
    } else {
        // Stated recipients come first, then the destinations of uses. The two are not compared,
        // so one that appears in both is written twice.
        out.key("dpv:hasRecipient").beginArray();
        if (!parts.declaredRecipients.empty()) {
            out.raw(parts.declaredRecipients);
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
    // Put in without a check, because this part always has the control and at least one right.
    out.raw(parts.controlsAndRights);
    if (receipt.jurisdiction.empty()) {
        s.gap(Jurisdiction);
    } else {
        out.key("dpv:hasJurisdiction").raw(s.jurisdictionOf(receipt.jurisdiction));
    }
    out.key("dpv:hasService").beginObject().member("@type", "dpv:Service").key("dct:title");
    literal(out, receipt.application);
    if (!receipt.applicationVersion.empty()) {
        out.key("schema:softwareVersion");
        literal(out, receipt.applicationVersion);
    }
    out.endObject();
    out.endObject();  // the process

    // The notice shown; a withdrawal, which shows none, names the one the
    // consent it ends was given on. One that names the text but not its
    // language (an expiry, an answer not applied) takes the language the
    // text was shown in.
    Records::Notice& known = s.notices[policy];
    // Suppose a consent is given on text A in "de". It is remembered, and a withdrawal that names
    // no text, or an expiry that names A without a language, writes A in "de". An expiry that
    // names text B without a language writes B with no language and notes the gap.
    const bool namesText = json::isHexSha256(receipt.textSha256);
    // A policy not met before gets an empty entry, whose empty digest is no SHA-256, so there is
    // no earlier notice to name.
    bool named = json::isHexSha256(known.sha256);
    if (namesText && !receipt.language.empty()) {
        // The name and tag are made again just when the text or its language changed; receipts on
        // the same notice reuse them.
        if (known.sha256 != receipt.textSha256 || known.language != receipt.language) {
            known = {receipt.textSha256, receipt.language, json::niOfSha256(receipt.textSha256),
                     languageTag(receipt.language)};
        }
        named = true;
    } else if (namesText && known.sha256 != receipt.textSha256) {
        // The remembered notice is left as it was, since this text comes without a language.
        s.gap(Language);
        out.key("dpv:hasNotice")
            .beginObject()
            .member("@id", json::niOfSha256(receipt.textSha256))
            .member("@type", "dpv:ConsentNotice")
            .endObject();
        // The notice has just been written; a second one would repeat the key in the same object.
        named = false;
    } else if (!named) {
        // Neither this receipt nor an earlier one of the policy names a text, as with a withdrawal
        // whose consent was not passed in before it.
        s.gap(Notice);
    }
    if (named) {
        out.key("dpv:hasNotice")
            .beginObject()
            .member("@id", known.name)
            .member("@type", "dpv:ConsentNotice")
            .key("dct:language");
        literal(out, known.tag);
        out.endObject();
    }

    // The event.
    out.key("dpv:hasConsentStatus").beginObject().member("@type", statusOf(receipt));
    out.key("dpv:isIndicatedAtTime").beginObject().key("@value");
    literal(out, receipt.time);
    out.member("@type", "xsd:dateTime").endObject();
    // The person, or the application for what it did by its own rules.
    const bool byApplication = receipt.actor == "fixed" || receipt.event == events::expired;
    // Both labels refer to nodes described earlier in the same record. An expiry counts as the
    // application's doing whoever the receipt's actor is.
    out.reference("dpv:isIndicatedBy", byApplication ? "_:controller" : "_:subject");
    out.key("dpv:hasIndicationMethod");
    // A method without words of its own is written as it is, so that it is not lost from the
    // record.
    if (const std::string words = indicationOf(receipt.method); !words.empty()) {
        out.string(words);
    } else {
        literal(out, receipt.method);
    }
    out.key("dpv:hasDuration");
    durationOf(out, receipt);
    out.endObject();
    out.endObject();
}

void writeDpvJson(std::string& line, const ConsentReceipt& receipt, const QString& principal)
{
    // A new DpvRecords for each call remembers nothing: a withdrawal that names no text gets no
    // notice, no destinations of uses appear, and the gaps found are dropped. To export a series
    // of receipts, keep one DpvRecords for all of them.
    DpvRecords(ProcessingFacts(), principal).write(line, receipt);
}

// Parses the line write() made and does not build the object a second way, so the two forms cannot
// drift apart. Text that does not parse would give an empty object.
QJsonObject dpvConsentRecord(const ConsentReceipt& receipt, const QString& principal)
{
    std::string line;
    writeDpvJson(line, receipt, principal);
    return QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
}

}  // namespace consentry::engine
