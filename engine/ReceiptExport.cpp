#include "consentry/engine/ReceiptExport.h"

#include <QDateTime>
#include <QJsonArray>

namespace consentry::engine {

namespace {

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

}  // namespace consentry::engine
