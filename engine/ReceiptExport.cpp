/*
 * Writes consent receipts and records of use as JSON: a plain form of the stored fields, a Kantara
 * receipt and a DPV consent record. The plain writers append key after key to the caller's string,
 * so their calls must already stand in byte order. The other two build their text from the
 * innermost object outwards, and jsonObject sorts the keys. The plain form keeps bytes that are
 * not UTF-8 as base64, while the Kantara and DPV forms go through QString, which replaces them for
 * good. The functions that return a QJsonObject parse the same lines back.
 */
#include "consentry/engine/ReceiptExport.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>

namespace consentry::engine {

namespace {

// Well-formed UTF-8 (no overlong form, no surrogate, nothing past
// U+10FFFF) that reads back as the same bytes: Qt drops a byte order mark
// at the start, so text that starts with one is given as bytes.
bool isUtf8(const std::string& bytes)
{
    // Shorter text compares unequal here, so the empty string passes and counts as UTF-8.
    if (bytes.compare(0, 3, "\xef\xbb\xbf") == 0) {
        return false;
    }
    const auto* at = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* const end = at + bytes.size();
    while (at < end) {
        const unsigned char lead = *at++;
        if (lead < 0x80) {
            continue;
        }
        // Counts the bytes still to come after the lead. Only the first of them can have a
        // narrower range than 0x80 to 0xbf, which is why low and high are checked once and the
        // rest by their top two bits.
        int more = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xbf;  // the range of the byte after the lead
        if (lead >= 0xc2 && lead <= 0xdf) {
            more = 1;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            more = 2;
            // After 0xe0 a byte below 0xa0 would be an overlong form, and after 0xed one above
            // 0x9f would be a surrogate.
            low = lead == 0xe0 ? 0xa0 : 0x80;
            high = lead == 0xed ? 0x9f : 0xbf;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            more = 3;
            // After 0xf0 a byte below 0x90 would be overlong, and after 0xf4 one above 0x8f would
            // lie past U+10FFFF.
            low = lead == 0xf0 ? 0x90 : 0x80;
            high = lead == 0xf4 ? 0x8f : 0xbf;
        } else {
            // Reached by a continuation byte with no lead (0x80 to 0xbf), by 0xc0 and 0xc1, which
            // could only start overlong forms, and by 0xf5 and above.
            return false;
        }
        // The length is tested first, so that a sequence cut off at the end is refused before a
        // byte past it is read. For e2 82 ac, more is 2, 82 lies within 80 to bf, and the loop
        // below then checks ac alone.
        if (end - at < more || *at < low || *at > high) {
            return false;
        }
        for (++at, --more; more > 0; --more, ++at) {
            if ((*at & 0xc0) != 0x80) {
                return false;
            }
        }
    }
    return true;
}

// JSON written straight into a line, exactly as Qt's compact form writes the
// same values (keys in byte order; quote, backslash and control characters
// escaped, the rest as UTF-8), without building a document: a history of a
// million receipts is written at the speed it is read.
void appendJsonString(std::string& out, const std::string& utf8)
{
    static const char hex[] = "0123456789abcdef";
    out += '"';
    for (const char c : utf8) {
        // Where char is signed, a byte such as 0xc3 is negative and would pass for a control
        // character below; the unsigned copy prevents that.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (byte < 0x20) {
                    out += "\\u00";
                    out += hex[byte >> 4];
                    out += hex[byte & 0xf];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

// The next key of a line's object, which the first opens.
void appendKey(std::string& out, const char* name)
{
    out += out.empty() ? "{\"" : ",\"";
    out += name;
    out += "\":";
}

// A field kept as bytes: a string when it is UTF-8, else {"base64": ...}.
void appendJsonText(std::string& out, const std::string& bytes)
{
    if (isUtf8(bytes)) {
        appendJsonString(out, bytes);
        return;
    }
    // The single byte 0xff becomes {"base64":"/w=="}. A reader tells the two cases apart by type,
    // string or object, so no text can be mistaken for encoded bytes.
    out += "{\"base64\":";
    appendJsonString(out, QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())).toBase64().toStdString());
    out += '}';
}

// A field the store writes itself (a time, a hash, a name of ours): as Qt
// reads it, bytes that are not UTF-8 replaced.
void appendJsonPlain(std::string& out, const std::string& text)
{
    appendJsonString(out, isUtf8(text) ? text : QString::fromStdString(text).toStdString());
}

QString text(const std::string& bytes)
{
    return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

// The time is read as ISO 8601 with milliseconds. Setting the time spec keeps the clock reading
// and only declares it UTC: a time without a zone, which Qt reads as local, stays 12:00 and is not
// shifted.
QDateTime timeOf(const ConsentReceipt& receipt)
{
    QDateTime when = QDateTime::fromString(text(receipt.time), Qt::ISODateWithMs);
    when.setTimeSpec(Qt::UTC);
    return when;
}

// How long the consent holds, in words.
QString durationOf(const ConsentReceipt& receipt)
{
    return receipt.lifetime == lifetimes::once ? QStringLiteral("this run of the application only")
                                               : QStringLiteral("until withdrawn");
}

// The notice shown: the consent text the store keeps under its hash.
QString noticeOf(const ConsentReceipt& receipt)
{
    return receipt.textSha256.empty() ? QString() : "urn:sha256:" + text(receipt.textSha256);
}

// A language folder ("de", "pt_BR") as ISO 639-1 asks: its language alone.
QString languageOf(const ConsentReceipt& receipt)
{
    const QString folder = text(receipt.language);
    // Cuts at the first underscore, then at the first hyphen, so "pt_BR" and "pt-BR" both give
    // "pt". A name with neither is returned whole.
    return folder.section(QLatin1Char('_'), 0, 0).section(QLatin1Char('-'), 0, 0);
}

// Falls back on the policy's name, which is why kantaraGaps does not list a missing purpose.
QString purposeOf(const ConsentReceipt& receipt)
{
    return receipt.purpose.empty() ? text(receipt.policyName) : text(receipt.purpose);
}

QString dpvStatus(const ConsentReceipt& receipt)
{
    if (receipt.event == events::given) {
        return QStringLiteral("dpv:ConsentGiven");
    }
    if (receipt.event == events::refused) {
        return QStringLiteral("dpv:ConsentRefused");
    }
    if (receipt.event == events::withdrawn) {
        return QStringLiteral("dpv:ConsentWithdrawn");
    }
    if (receipt.event == events::expired) {
        return QStringLiteral("dpv:ConsentExpired");
    }
    // Dismissed, answered with a value the host named no event for, or not
    // applied: asked, and no consent in force from it.
    return QStringLiteral("dpv:ConsentRequested");
}

}  // namespace

// The same choice between string and base64 object as appendJsonText makes, for callers that build
// Qt values. Both ask isUtf8, so a field has one shape in either form; change them together.
QJsonValue jsonBytes(const std::string& bytes)
{
    const QByteArray raw(bytes.data(), static_cast<qsizetype>(bytes.size()));
    if (isUtf8(bytes)) {
        return QString::fromUtf8(raw);
    }
    return QJsonObject{{QStringLiteral("base64"), QString::fromLatin1(raw.toBase64())}};
}

// A receipt for a refusal, a withdrawal or an expiry has no Kantara form. kantaraLine does not ask
// this itself, so it is for the caller to test first.
bool hasKantaraReceipt(const ConsentReceipt& receipt)
{
    return receipt.event == events::given;
}

// Names the fields left empty, in the order of the table below, and returns an empty list when
// there are none. "notice" stands for a missing text hash, from which the receipt's policyUrl is
// made.
std::vector<std::string> kantaraGaps(const ConsentReceipt& receipt)
{
    std::vector<std::string> gaps;
    // Holds pointers so that no field is copied; they are used only while the receipt is at hand.
    const std::pair<const std::string*, const char*> parties[] = {{&receipt.controller, "controller"},
                                                                 {&receipt.controllerContact, "controllerContact"},
                                                                 {&receipt.jurisdiction, "jurisdiction"},
                                                                 {&receipt.textSha256, "notice"}};
    for (const auto& [value, name] : parties) {
        if (value->empty()) {
            gaps.emplace_back(name);
        }
    }
    return gaps;
}

namespace {

// JSON written as Qt's compact writer writes it (keys in byte order, the
// same escapes), without a document: each value is its JSON text already.
using Members = std::vector<std::pair<std::string, std::string>>;

// Takes a QString, so what reaches the escaping is UTF-8 already and needs no check.
std::string jsonString(const QString& value)
{
    std::string out;
    appendJsonString(out, value.toStdString());
    return out;
}

// Takes its members by value to sort them, so callers may list them in any order. Keys are written
// unescaped and values unquoted: a plain string passed as a value without jsonString would break
// the line. A key given twice would be written twice.
std::string jsonObject(Members members)
{
    // Compares bytes, so "@context" comes before "dct:date", and a "dpv:hasNotice" added last
    // still lands before "dpv:hasPurpose".
    std::sort(members.begin(), members.end(),
              [](const auto& left, const auto& right) { return left.first < right.first; });
    std::string out = "{";
    for (std::size_t i = 0; i < members.size(); ++i) {
        out += i == 0 ? "\"" : ",\"";
        out += members[i].first;
        out += "\":";
        out += members[i].second;
    }
    return out + "}";
}

// The items are JSON text already, as in jsonObject; no items give "[]".
std::string jsonArray(const std::vector<std::string>& items)
{
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        out += (i == 0 ? "" : ",") + items[i];
    }
    return out + "]";
}

const std::string jsonFalse = "false";
const std::string jsonTrue = "true";

// Builds controller and purpose first, since the outer object takes them as finished text. The one
// contact serves twice: it is always written as contact, and as email only if it contains an @.
std::string kantaraLine(const ConsentReceipt& receipt, const QString& principal)
{
    const QString contact = text(receipt.controllerContact);
    // What no receipt records is said to be so, never left "".
    const QString notGiven = QStringLiteral("not given by the controller");
    const std::string controller = jsonObject({
        {"piiController", jsonString(text(receipt.controller))},
        {"onBehalf", jsonFalse},
        {"contact", jsonString(contact)},
        {"address", "{}"},
        {"email", jsonString(contact.contains(QLatin1Char('@')) ? contact : notGiven)},
        {"phone", jsonString(notGiven)},
    });
    const std::string purpose = jsonObject({
        {"purpose", jsonString(purposeOf(receipt))},
        {"purposeCategory", jsonArray({jsonString(text(receipt.policyName))})},
        {"consentType", jsonString(QStringLiteral("EXPLICIT"))},
        {"piiCategory", "[]"},
        {"primaryPurpose", jsonTrue},
        {"termination", jsonString(durationOf(receipt))},
        {"thirdPartyDisclosure", jsonFalse},
    });
    // The timestamp is a bare number of whole seconds, so 12:00:00.750 is written as 12:00:00. The
    // DPV record keeps the milliseconds.
    return jsonObject({
        {"version", jsonString(QStringLiteral("KI-CR-v1.1.0"))},
        {"jurisdiction", jsonString(text(receipt.jurisdiction))},
        {"consentTimestamp", std::to_string(timeOf(receipt).toSecsSinceEpoch())},
        {"collectionMethod", jsonString(text(receipt.method))},
        {"consentReceiptID", jsonString(text(receipt.receiptId))},
        {"language", jsonString(languageOf(receipt))},
        {"piiPrincipalId", jsonString(principal)},
        {"piiControllers", jsonArray({controller})},
        {"policyUrl", jsonString(noticeOf(receipt))},
        {"services", jsonArray({jsonObject(
                         {{"service", jsonString(text(receipt.application))}, {"purposes", jsonArray({purpose})}})})},
        {"sensitive", jsonFalse},
        {"spiCat", "[]"},
    });
}

// The policy's name is the purpose's title and the purpose its description; without a purpose both
// show the name. The version is a string here, where writeReceiptJson writes a number.
std::string dpvLine(const ConsentReceipt& receipt, const QString& principal)
{
    Members record{
        {"@context", jsonObject({{"dpv", jsonString(QStringLiteral("https://w3id.org/dpv#"))},
                                 {"dct", jsonString(QStringLiteral("http://purl.org/dc/terms/"))},
                                 {"xsd", jsonString(QStringLiteral("http://www.w3.org/2001/XMLSchema#"))}})},
        {"@id", jsonString("urn:uuid:" + text(receipt.receiptId))},
        {"@type", jsonString(QStringLiteral("dpv:ConsentRecord"))},
        {"dpv:hasIdentifier", jsonString(text(receipt.receiptId))},
        {"dpv:hasDataSubject", jsonObject({{"@type", jsonString(QStringLiteral("dpv:DataSubject"))},
                                           {"@id", jsonString("urn:consentry:" + principal)}})},
        {"dpv:hasConsentStatus", jsonObject({{"@id", jsonString(dpvStatus(receipt))}})},
        {"dpv:hasPurpose", jsonObject({{"@type", jsonString(QStringLiteral("dpv:Purpose"))},
                                       {"dct:title", jsonString(text(receipt.policyName))},
                                       {"dct:description", jsonString(purposeOf(receipt))}})},
        {"dpv:hasDataController", jsonObject({{"@type", jsonString(QStringLiteral("dpv:DataController"))},
                                              {"dpv:hasName", jsonString(text(receipt.controller))},
                                              {"dpv:hasContact", jsonString(text(receipt.controllerContact))}})},
        {"dpv:hasJurisdiction", jsonString(text(receipt.jurisdiction))},
        {"dpv:hasWithdrawalMethod", jsonString("withdraw in " + text(receipt.application) + "'s privacy settings")},
        {"dpv:hasDuration", jsonString(durationOf(receipt))},
        {"dct:date", jsonObject({{"@value", jsonString(timeOf(receipt).toString(Qt::ISODateWithMs))},
                                 {"@type", jsonString(QStringLiteral("xsd:dateTime"))}})},
        {"dct:conformsTo", jsonString(QStringLiteral("ISO/IEC TS 27560"))},
        {"dct:hasVersion", jsonString(QString::number(receipt.recordVersion))},
    };
    // Added only when there is a notice, so that no record points to an empty @id.
    if (const QString notice = noticeOf(receipt); !notice.isEmpty()) {
        record.emplace_back("dpv:hasNotice", jsonObject({{"@id", jsonString(notice)}}));
    }
    return jsonObject(std::move(record));
}

}  // namespace

// Replaces what the line held and adds no line break.
void writeKantaraJson(std::string& line, const ConsentReceipt& receipt, const QString& principal)
{
    line = kantaraLine(receipt, principal);
}

void writeDpvJson(std::string& line, const ConsentReceipt& receipt, const QString& principal)
{
    line = dpvLine(receipt, principal);
}

// The objects are what their lines say: one description of each format.
QJsonObject kantaraReceipt(const ConsentReceipt& receipt, const QString& principal)
{
    // A line that did not parse would come out as an empty object without an error, so the helpers
    // above must write valid JSON for any receipt.
    return QJsonDocument::fromJson(QByteArray::fromStdString(kantaraLine(receipt, principal))).object();
}

QJsonObject dpvConsentRecord(const ConsentReceipt& receipt, const QString& principal)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(dpvLine(receipt, principal))).object();
}

// Nothing sorts these keys: a new field has to be put in at its place in byte order, as receiptId
// stands before recordHash. Free text goes through appendJsonText, which keeps odd bytes, and the
// store's own values through appendJsonPlain, which always gives a string. The output is cleared,
// not replaced, so one string can serve for many receipts.
void writeReceiptJson(std::string& out, const ConsentReceipt& receipt)
{
    out.clear();
    const auto field = [&out](const char* name) {
        appendKey(out, name);
    };
    field("actor");
    appendJsonPlain(out, receipt.actor);
    field("answer");
    appendJsonText(out, receipt.answer);
    field("application");
    appendJsonText(out, receipt.application);
    field("applicationVersion");
    appendJsonText(out, receipt.applicationVersion);
    field("choices");
    out += '[';
    // Each choice is judged on its own, so one array can hold both strings and base64 objects. No
    // choices give [].
    for (std::size_t i = 0; i < receipt.choices.size(); ++i) {
        out += i == 0 ? "" : ",";
        appendJsonText(out, receipt.choices[i]);
    }
    out += ']';
    field("controller");
    appendJsonText(out, receipt.controller);
    field("controllerContact");
    appendJsonText(out, receipt.controllerContact);
    field("event");
    appendJsonPlain(out, receipt.event);
    field("jurisdiction");
    appendJsonText(out, receipt.jurisdiction);
    field("labelsSha256");
    appendJsonPlain(out, receipt.labelsSha256);
    field("language");
    appendJsonText(out, receipt.language);
    field("lifetime");
    appendJsonText(out, receipt.lifetime);
    field("method");
    appendJsonPlain(out, receipt.method);
    field("policy");
    appendJsonText(out, receipt.policyName);
    field("previousHash");
    appendJsonPlain(out, receipt.previousHash);
    field("purpose");
    appendJsonText(out, receipt.purpose);
    field("receiptId");
    appendJsonPlain(out, receipt.receiptId);
    field("recordHash");
    appendJsonPlain(out, receipt.recordHash);
    field("schemaVersion");
    out += std::to_string(receipt.recordVersion);
    field("textSha256");
    appendJsonPlain(out, receipt.textSha256);
    field("time");
    appendJsonPlain(out, receipt.time);
    out += '}';
}

// Writes one of two shapes: a pruning record says what was dropped and from where records are
// kept, any other record describes a use. The hashes, version, time and type are common to both.
void writeUseJson(std::string& out, const ConsentUse& use)
{
    out.clear();
    const auto field = [&out](const char* name) {
        appendKey(out, name);
    };
    if (use.isPruning()) {
        field("dropped");
        out += std::to_string(use.dropped);
        field("droppedUpTo");
        out += std::to_string(use.droppedUpTo);
        field("keptFrom");
        appendJsonPlain(out, use.keptFrom);
    } else {
        field("basis");
        appendJsonPlain(out, use.basis);
        field("bytes");
        out += std::to_string(use.bytes);
        field("destination");
        appendJsonText(out, use.destination);
        field("payloadSha256");
        appendJsonPlain(out, use.payloadSha256);
        field("policy");
        appendJsonText(out, use.policyName);
    }
    field("previousHash");
    appendJsonPlain(out, use.previousHash);
    // Asked again here and before the tag, because the fields of a use alone fall between the
    // common ones in byte order; gathering them in one branch would break that order.
    if (!use.isPruning()) {
        field("receiptId");
        appendJsonPlain(out, use.receiptId);
    }
    field("recordHash");
    appendJsonPlain(out, use.recordHash);
    field("recordVersion");
    out += std::to_string(use.recordVersion);
    if (!use.isPruning()) {
        field("tag");
        appendJsonText(out, use.tag);
    }
    field("time");
    appendJsonPlain(out, use.time);
    field("type");
    appendJsonPlain(out, use.type);
    out += '}';
}

}  // namespace consentry::engine
