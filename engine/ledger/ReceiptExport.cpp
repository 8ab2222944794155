/*
 * Turns the ledger's receipts and uses into JSON, one object per line, in two formats.
 * writeReceiptJson and writeUseJson give the records in full and wrap bytes that are not UTF-8 as
 * base64. The Kantara form takes only strings, so hasKantaraReceipt and kantaraGaps tell
 * beforehand whether a receipt fits it, and writeKantaraJson then writes it without checking
 * again. The writers clear the string they are given, so one buffer can serve for a whole history.
 * They add no line break.
 */
#include "consentry/engine/ReceiptExport.h"

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>

#include "JsonText.h"

namespace consentry::engine {

namespace {

using json::appendString;
using json::isUtf8;

// The next key of a line's object, which the first opens.
void appendKey(std::string& out, const char* name)
{
    // An empty string is the sign that no key has been written yet, which is why callers clear it
    // first. Names go in unescaped, so they must be plain literals.
    out += out.empty() ? "{\"" : ",\"";
    out += name;
    out += "\":";
}

// A field kept as bytes: a string when it is UTF-8, else {"base64": ...}.
// So are the fields the store writes itself (a time, a hash, a name of
// ours), which are UTF-8 unless the store was changed around the SDK.
void appendJsonText(std::string& out, const std::string& bytes)
{
    if (isUtf8(bytes)) {
        appendString(out, bytes);
        return;
    }
    out += "{\"base64\":\"";
    json::appendBase64(out, bytes);
    out += "\"}";
}

// Seconds since the epoch of a record's time (2026-12-22T19:48:01.050Z).
std::int64_t epochSecondsOf(const std::string& time)
{
    // Whole seconds only: a time ending in 01.050 counts as second 01. A time that cannot be
    // parsed gives 0.
    const std::optional<std::int64_t> milliseconds = recordTimeMillisecondsOf(time);
    return milliseconds ? *milliseconds / 1000 : 0;
}

}  // namespace

// The same rule as appendJsonText, for callers that build Qt JSON values, so a field looks alike
// in both.
QJsonValue jsonBytes(const std::string& bytes)
{
    const QByteArray raw(bytes.data(), static_cast<qsizetype>(bytes.size()));
    if (isUtf8(bytes)) {
        return QString::fromUtf8(raw);
    }
    return QJsonObject{{QStringLiteral("base64"), QString::fromLatin1(raw.toBase64())}};
}

// Only the giving of consent has a Kantara form; refusals, withdrawals and other events have none.
bool hasKantaraReceipt(const ConsentReceipt& receipt)
{
    return receipt.event == events::given;
}

// Names what keeps a receipt out of the Kantara format; an empty result means it can be written.
// "notice" stands for a text hash that is missing or malformed, "text" for a field that is not
// UTF-8.
std::vector<std::string> kantaraGaps(const ConsentReceipt& receipt)
{
    std::vector<std::string> gaps;
    const std::pair<const std::string*, const char*> parties[] = {{&receipt.controller, "controller"},
                                                                  {&receipt.controllerContact, "controllerContact"},
                                                                  {&receipt.jurisdiction, "jurisdiction"},
                                                                  {&receipt.textSha256, "notice"}};
    for (const auto& [value, name] : parties) {
        // Comparing the pointers picks out the hash entry, which must be 64 hex digits as well as
        // present, because niOfSha256 converts it without checking. A hash of 63 digits is
        // reported as "notice".
        if (value->empty() || (value == &receipt.textSha256 && !json::isHexSha256(*value))) {
            gaps.emplace_back(name);
        }
    }
    // The format takes strings: bytes that are not text are not written in
    // it at all rather than replaced.
    for (const std::string* field : {&receipt.receiptId, &receipt.time, &receipt.policyName, &receipt.language,
                                     &receipt.textSha256, &receipt.method, &receipt.application, &receipt.controller,
                                     &receipt.controllerContact, &receipt.jurisdiction, &receipt.purpose}) {
        if (!isUtf8(*field)) {
            gaps.emplace_back("text");
            // One bad field is enough, so "text" is listed at most once.
            break;
        }
    }
    return gaps;
}

// The purpose falls back to the policy's name when the receipt has none, and the termination text
// follows the lifetime. An empty text hash gives an empty policyUrl, a case kantaraGaps reports as
// "notice".
void writeKantaraJson(std::string& line, const ConsentReceipt& receipt, const QString& principal)
{
    line.clear();
    json::Writer out(line);
    // What no receipt records is said to be so, never left "".
    constexpr std::string_view notGiven = "not given by the controller";
    // Always written as the contact, but repeated as the email only when it holds an "@";
    // otherwise the email says that none was given.
    const std::string& contact = receipt.controllerContact;
    std::string_view language = receipt.language;
    // Keeps the language without its region or variant: "pt_BR" and "pt-BR" become "pt",
    // "sr@latin" becomes "sr". A name with none of these marks is kept whole.
    language = language.substr(0, language.find_first_of("_-@"));
    // Keys in byte order, as Qt's compact writer orders them.
    out.beginObject()
        .member("collectionMethod", receipt.method)
        .member("consentReceiptID", receipt.receiptId)
        .key("consentTimestamp")
        .number(epochSecondsOf(receipt.time))
        .member("jurisdiction", receipt.jurisdiction)
        .member("language", language)
        .key("piiControllers")
        .beginArray()
        .beginObject()
        .key("address")
        .raw("{}")
        .member("contact", contact)
        .member("email", contact.find('@') != std::string::npos ? std::string_view(contact) : notGiven)
        .key("onBehalf")
        .boolean(false)
        .member("phone", notGiven)
        .member("piiController", receipt.controller)
        .endObject()
        .endArray()
        .member("piiPrincipalId", principal.toStdString())
        .member("policyUrl", receipt.textSha256.empty() ? std::string() : json::niOfSha256(receipt.textSha256))
        .key("sensitive")
        .boolean(false)
        .key("services")
        .beginArray()
        .beginObject()
        .key("purposes")
        .beginArray()
        .beginObject()
        .member("consentType", "EXPLICIT")
        .key("piiCategory")
        .raw("[]")
        .key("primaryPurpose")
        .boolean(true)
        .member("purpose", receipt.purpose.empty() ? receipt.policyName : receipt.purpose)
        .key("purposeCategory")
        .beginArray()
        .string(receipt.policyName)
        .endArray()
        .member("termination",
                receipt.lifetime == lifetimes::once ? "this run of the application only" : "until withdrawn")
        .key("thirdPartyDisclosure")
        .boolean(false)
        .endObject()
        .endArray()
        .member("service", receipt.application)
        .endObject()
        .endArray()
        .key("spiCat")
        .raw("[]")
        .member("version", "KI-CR-v1.1.0")
        .endObject();
}

// The object is what its line says: one description of the format.
QJsonObject kantaraReceipt(const ConsentReceipt& receipt, const QString& principal)
{
    // Parses the written line back, so a change to writeKantaraJson shows up here by itself. A
    // line that does not parse as JSON gives an empty object.
    std::string line;
    writeKantaraJson(line, receipt, principal);
    return QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
}

// Keys are written by hand in byte order, so a new field has to go in at its sorted place. Two
// keys differ from their fields: policyName is written as "policy" and recordVersion as
// "schemaVersion".
void writeReceiptJson(std::string& out, const ConsentReceipt& receipt)
{
    out.clear();
    const auto field = [&out](const char* name) {
        appendKey(out, name);
    };
    field("actor");
    appendJsonText(out, receipt.actor);
    field("answer");
    appendJsonText(out, receipt.answer);
    field("application");
    appendJsonText(out, receipt.application);
    field("applicationVersion");
    appendJsonText(out, receipt.applicationVersion);
    field("choices");
    out += '[';
    for (std::size_t i = 0; i < receipt.choices.size(); ++i) {
        out += i == 0 ? "" : ",";
        // Each choice is encoded on its own, so one that is not UTF-8 becomes a base64 object
        // while its neighbours stay strings.
        appendJsonText(out, receipt.choices[i]);
    }
    out += ']';
    field("controller");
    appendJsonText(out, receipt.controller);
    field("controllerContact");
    appendJsonText(out, receipt.controllerContact);
    field("event");
    appendJsonText(out, receipt.event);
    field("jurisdiction");
    appendJsonText(out, receipt.jurisdiction);
    field("labelsSha256");
    appendJsonText(out, receipt.labelsSha256);
    field("language");
    appendJsonText(out, receipt.language);
    field("lifetime");
    appendJsonText(out, receipt.lifetime);
    field("method");
    appendJsonText(out, receipt.method);
    field("policy");
    appendJsonText(out, receipt.policyName);
    field("previousHash");
    appendJsonText(out, receipt.previousHash);
    field("purpose");
    appendJsonText(out, receipt.purpose);
    field("receiptId");
    appendJsonText(out, receipt.receiptId);
    field("recordHash");
    appendJsonText(out, receipt.recordHash);
    field("schemaVersion");
    out += std::to_string(receipt.recordVersion);
    field("textSha256");
    appendJsonText(out, receipt.textSha256);
    field("time");
    appendJsonText(out, receipt.time);
    out += '}';
}

void writeUseJson(std::string& out, const ConsentUse& use)
{
    out.clear();
    const auto field = [&out](const char* name) {
        appendKey(out, name);
    };
    // A pruning record tells what was dropped and from where the chain is kept, and has none of a
    // use's own fields. The test is repeated further down, rather than made once, because the
    // shared fields lie between the others in byte order: previousHash comes before receiptId, and
    // recordVersion before tag.
    if (use.isPruning()) {
        field("dropped");
        out += std::to_string(use.dropped);
        field("droppedUpTo");
        out += std::to_string(use.droppedUpTo);
        field("keptFrom");
        appendJsonText(out, use.keptFrom);
    } else {
        field("basis");
        appendJsonText(out, use.basis);
        field("bytes");
        out += std::to_string(use.bytes);
        field("destination");
        appendJsonText(out, use.destination);
        field("payloadSha256");
        appendJsonText(out, use.payloadSha256);
        field("policy");
        appendJsonText(out, use.policyName);
    }
    // Both kinds of record carry the hashes, so a reader can follow the chain across a pruning
    // record as well.
    field("previousHash");
    appendJsonText(out, use.previousHash);
    if (!use.isPruning()) {
        field("receiptId");
        appendJsonText(out, use.receiptId);
    }
    field("recordHash");
    appendJsonText(out, use.recordHash);
    field("recordVersion");
    out += std::to_string(use.recordVersion);
    if (!use.isPruning()) {
        field("tag");
        appendJsonText(out, use.tag);
    }
    field("time");
    appendJsonText(out, use.time);
    field("type");
    appendJsonText(out, use.type);
    out += '}';
}

}  // namespace consentry::engine
