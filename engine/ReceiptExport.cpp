#include "consentry/engine/ReceiptExport.h"

#include <QDateTime>
#include <QJsonArray>

namespace consentry::engine {

namespace {

// Well-formed UTF-8 (no overlong form, no surrogate, nothing past
// U+10FFFF) that reads back as the same bytes: Qt drops a byte order mark
// at the start, so text that starts with one is given as bytes.
bool isUtf8(const std::string& bytes)
{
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
        int more = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xbf;  // the range of the byte after the lead
        if (lead >= 0xc2 && lead <= 0xdf) {
            more = 1;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            more = 2;
            low = lead == 0xe0 ? 0xa0 : 0x80;
            high = lead == 0xed ? 0x9f : 0xbf;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            more = 3;
            low = lead == 0xf0 ? 0x90 : 0x80;
            high = lead == 0xf4 ? 0x8f : 0xbf;
        } else {
            return false;
        }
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

// A field kept as bytes: a string when it is UTF-8, else {"base64": ...}.
void appendJsonText(std::string& out, const std::string& bytes)
{
    if (isUtf8(bytes)) {
        appendJsonString(out, bytes);
        return;
    }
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
    return folder.section(QLatin1Char('_'), 0, 0).section(QLatin1Char('-'), 0, 0);
}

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

bool hasKantaraReceipt(const ConsentReceipt& receipt)
{
    return receipt.event == events::given;
}

QJsonObject kantaraReceipt(const ConsentReceipt& receipt, const QString& principal)
{
    const QString contact = text(receipt.controllerContact);
    const QJsonObject controller{
        {"piiController", text(receipt.controller)},
        {"onBehalf", false},
        {"contact", contact},
        {"address", QJsonObject()},
        {"email", contact.contains(QLatin1Char('@')) ? contact : QString()},
        {"phone", QString()},
    };
    const QJsonObject purpose{
        {"purpose", purposeOf(receipt)},
        {"purposeCategory", QJsonArray{text(receipt.policyName)}},
        {"consentType", QStringLiteral("EXPLICIT")},
        {"piiCategory", QJsonArray()},
        {"primaryPurpose", true},
        {"termination", durationOf(receipt)},
        {"thirdPartyDisclosure", false},
    };
    return QJsonObject{
        {"version", QStringLiteral("KI-CR-v1.1.0")},
        {"jurisdiction", text(receipt.jurisdiction)},
        {"consentTimestamp", timeOf(receipt).toSecsSinceEpoch()},
        {"collectionMethod", text(receipt.method)},
        {"consentReceiptID", text(receipt.receiptId)},
        {"language", languageOf(receipt)},
        {"piiPrincipalId", principal},
        {"piiControllers", QJsonArray{controller}},
        {"policyUrl", noticeOf(receipt)},
        {"services",
         QJsonArray{QJsonObject{{"service", text(receipt.application)}, {"purposes", QJsonArray{purpose}}}}},
        {"sensitive", false},
        {"spiCat", QJsonArray()},
    };
}

QJsonObject dpvConsentRecord(const ConsentReceipt& receipt, const QString& principal)
{
    const QJsonObject context{
        {"dpv", QStringLiteral("https://w3id.org/dpv#")},
        {"dct", QStringLiteral("http://purl.org/dc/terms/")},
        {"xsd", QStringLiteral("http://www.w3.org/2001/XMLSchema#")},
    };
    QJsonObject record{
        {"@context", context},
        {"@id", "urn:uuid:" + text(receipt.receiptId)},
        {"@type", QStringLiteral("dpv:ConsentRecord")},
        {"dpv:hasIdentifier", text(receipt.receiptId)},
        {"dpv:hasDataSubject",
         QJsonObject{{"@type", QStringLiteral("dpv:DataSubject")}, {"@id", "urn:consentry:" + principal}}},
        {"dpv:hasConsentStatus", QJsonObject{{"@id", dpvStatus(receipt)}}},
        {"dpv:hasPurpose", QJsonObject{{"@type", QStringLiteral("dpv:Purpose")},
                                       {"dct:title", text(receipt.policyName)},
                                       {"dct:description", purposeOf(receipt)}}},
        {"dpv:hasDataController", QJsonObject{{"@type", QStringLiteral("dpv:DataController")},
                                              {"dpv:hasName", text(receipt.controller)},
                                              {"dpv:hasContact", text(receipt.controllerContact)}}},
        {"dpv:hasJurisdiction", text(receipt.jurisdiction)},
        {"dpv:hasWithdrawalMethod", "withdraw in " + text(receipt.application) + "'s privacy settings"},
        {"dpv:hasDuration", durationOf(receipt)},
        {"dct:date", QJsonObject{{"@value", timeOf(receipt).toString(Qt::ISODateWithMs)},
                                 {"@type", QStringLiteral("xsd:dateTime")}}},
        {"dct:conformsTo", QStringLiteral("ISO/IEC TS 27560")},
        {"dct:hasVersion", QString::number(receipt.recordVersion)},
    };
    if (const QString notice = noticeOf(receipt); !notice.isEmpty()) {
        record.insert("dpv:hasNotice", QJsonObject{{"@id", notice}});
    }
    return record;
}

void writeReceiptJson(std::string& out, const ConsentReceipt& receipt)
{
    const auto field = [&out](const char* name) {
        out += out.empty() ? "{\"" : ",\"";
        out += name;
        out += "\":";
    };
    out.clear();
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

}  // namespace consentry::engine
