// The receipts in the auditors' formats, field by field: Kantara Consent
// Receipt v1.1 by its field names and types, and DPV consent records by the
// vocabulary's terms, every short name expanding through the record's own
// @context.
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include "consentry/engine/ReceiptExport.h"

namespace {

using consentry::engine::ConsentReceipt;

ConsentReceipt aReceipt(const std::string& event)
{
    ConsentReceipt receipt;
    receipt.receiptId = "4c925400-9d0a-46a3-818b-7a116e00d641";
    receipt.recordVersion = 5;
    receipt.time = "2026-12-22T19:48:01.050Z";
    receipt.policyName = "UsageStatistics";
    receipt.language = "pt_BR";
    receipt.textSha256 = std::string(64, 'a');
    receipt.choices = {"Allow", "Deny"};
    receipt.answer = event == "refused" ? "Deny" : "Allow";
    receipt.event = event;
    receipt.actor = "person";
    receipt.method = "dialog";
    receipt.application = "StatsApp";
    receipt.applicationVersion = "2.1";
    receipt.controller = "Example Ltd";
    receipt.controllerContact = "privacy@example.org";
    receipt.jurisdiction = "DE";
    receipt.purpose = "Counting the features used";
    return receipt;
}

std::set<QString> keysOf(const QJsonObject& object)
{
    const QStringList keys = object.keys();
    return std::set<QString>(keys.begin(), keys.end());
}

TEST(ReceiptExport, AKantaraReceiptHasItsFieldsByName)
{
    const QJsonObject receipt = consentry::engine::kantaraReceipt(aReceipt("given"));
    EXPECT_EQ(keysOf(receipt), (std::set<QString>{"version", "jurisdiction", "consentTimestamp", "collectionMethod",
                                                  "consentReceiptID", "language", "piiPrincipalId", "piiControllers",
                                                  "policyUrl", "services", "sensitive", "spiCat"}));
    EXPECT_EQ(receipt.value("version").toString(), "KI-CR-v1.1.0");
    EXPECT_EQ(receipt.value("jurisdiction").toString(), "DE");
    // Seconds since the epoch, an integer: not milliseconds.
    EXPECT_TRUE(receipt.value("consentTimestamp").isDouble());
    EXPECT_EQ(receipt.value("consentTimestamp").toInteger(), 1797968881);
    EXPECT_EQ(receipt.value("collectionMethod").toString(), "dialog");
    EXPECT_EQ(receipt.value("consentReceiptID").toString(), "4c925400-9d0a-46a3-818b-7a116e00d641");
    EXPECT_EQ(receipt.value("language").toString(), "pt");
    EXPECT_EQ(receipt.value("piiPrincipalId").toString(), "local-person");
    EXPECT_EQ(receipt.value("policyUrl").toString(), "urn:sha256:" + QString(64, 'a'));
    EXPECT_EQ(receipt.value("sensitive"), QJsonValue(false));
    EXPECT_EQ(receipt.value("spiCat"), QJsonValue(QJsonArray()));

    const QJsonArray controllers = receipt.value("piiControllers").toArray();
    ASSERT_EQ(controllers.size(), 1);
    const QJsonObject controller = controllers[0].toObject();
    EXPECT_EQ(keysOf(controller),
              (std::set<QString>{"piiController", "onBehalf", "contact", "address", "email", "phone"}));
    EXPECT_EQ(controller.value("piiController").toString(), "Example Ltd");
    EXPECT_EQ(controller.value("onBehalf"), QJsonValue(false));
    EXPECT_EQ(controller.value("contact").toString(), "privacy@example.org");
    EXPECT_EQ(controller.value("email").toString(), "privacy@example.org");
    EXPECT_TRUE(controller.value("address").isObject());

    const QJsonArray services = receipt.value("services").toArray();
    ASSERT_EQ(services.size(), 1);
    EXPECT_EQ(keysOf(services[0].toObject()), (std::set<QString>{"service", "purposes"}));
    EXPECT_EQ(services[0].toObject().value("service").toString(), "StatsApp");
    const QJsonArray purposes = services[0].toObject().value("purposes").toArray();
    ASSERT_EQ(purposes.size(), 1);
    const QJsonObject purpose = purposes[0].toObject();
    EXPECT_EQ(keysOf(purpose), (std::set<QString>{"purpose", "purposeCategory", "consentType", "piiCategory",
                                                  "primaryPurpose", "termination", "thirdPartyDisclosure"}));
    EXPECT_EQ(purpose.value("purpose").toString(), "Counting the features used");
    EXPECT_EQ(purpose.value("purposeCategory"), QJsonValue(QJsonArray{"UsageStatistics"}));
    EXPECT_EQ(purpose.value("consentType").toString(), "EXPLICIT");
    EXPECT_EQ(purpose.value("piiCategory"), QJsonValue(QJsonArray()));
    EXPECT_EQ(purpose.value("primaryPurpose"), QJsonValue(true));
    EXPECT_EQ(purpose.value("termination").toString(), "until withdrawn");
    EXPECT_EQ(purpose.value("thirdPartyDisclosure"), QJsonValue(false));

    ConsentReceipt once = aReceipt("given");
    once.lifetime = consentry::engine::lifetimes::once;
    once.purpose.clear();
    const QJsonObject forOnce = consentry::engine::kantaraReceipt(once)["services"][0]["purposes"][0].toObject();
    EXPECT_EQ(forOnce.value("termination").toString(), "this run of the application only");
    // No purpose given: the policy's name says what it is for.
    EXPECT_EQ(forOnce.value("purpose").toString(), "UsageStatistics");
}

// A check of `value` against a node of a JSON Schema (draft-04): its type,
// its required members (a required string may not be empty), its
// properties and items, and its oneOf branches; what is wrong goes to
// `problems`, with the path to it.
void checkAgainst(const QJsonObject& schema, const QJsonValue& value, const std::string& path,
                  std::vector<std::string>& problems)
{
    const QString type = schema.value("type").toString();
    const bool typed = type.isEmpty() || (type == "string" && value.isString()) ||
                       (type == "integer" && value.isDouble() && value.toDouble() == double(value.toInteger())) ||
                       (type == "number" && value.isDouble()) || (type == "boolean" && value.isBool()) ||
                       (type == "array" && value.isArray()) || (type == "object" && value.isObject());
    if (!typed) {
        problems.push_back(path + ": not of type " + type.toStdString());
        return;
    }
    if (schema.contains("enum") && !schema.value("enum").toArray().contains(value)) {
        problems.push_back(path + ": not one of its values");
    }
    const QJsonObject properties = schema.value("properties").toObject();
    for (const QJsonValue& name : schema.value("required").toArray()) {
        const QJsonValue member = value.toObject().value(name.toString());
        if (member.isUndefined()) {
            problems.push_back(path + "." + name.toString().toStdString() + ": required, missing");
        } else if (member.isString() && member.toString().isEmpty() &&
                   properties.value(name.toString()).toObject().value("type").toString() == "string") {
            problems.push_back(path + "." + name.toString().toStdString() + ": required, empty");
        }
    }
    for (auto property = properties.begin(); property != properties.end(); ++property) {
        if (value.toObject().contains(property.key())) {
            checkAgainst(property.value().toObject(), value.toObject().value(property.key()),
                         path + "." + property.key().toStdString(), problems);
        }
    }
    if (schema.contains("items")) {
        const QJsonArray items = value.toArray();
        for (qsizetype i = 0; i < items.size(); ++i) {
            checkAgainst(schema.value("items").toObject(), items[i], path + "[" + std::to_string(i) + "]", problems);
        }
    }
    if (schema.contains("oneOf")) {
        int matching = 0;
        for (const QJsonValue& branch : schema.value("oneOf").toArray()) {
            std::vector<std::string> branchProblems;
            checkAgainst(branch.toObject(), value, path, branchProblems);
            matching += branchProblems.empty() ? 1 : 0;
        }
        if (matching != 1) {
            problems.push_back(path + ": matches " + std::to_string(matching) + " of its oneOf branches");
        }
    }
}

TEST(ReceiptExport, EveryKantaraLineMeetsTheSchemasRequiredFieldsAndTypes)
{
    // The Kantara Initiative's own schema, read where the standards' files
    // are kept (not copied here: their IPR policy keeps them there).
    QFile file(QStringLiteral(CONSENTRY_STANDARDS_DIR "/kantara-consent-receipt-v1_1-schema.json"));
    if (!file.open(QIODevice::ReadOnly)) {
        GTEST_SKIP() << "no copy of the Kantara schema beside the project";
    }
    QByteArray text;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (!line.trimmed().startsWith("//")) {
            text += line + "\n";
        }
    }
    const QJsonObject schema = QJsonDocument::fromJson(text).object();
    ASSERT_FALSE(schema.value("required").toArray().isEmpty());
    ConsentReceipt once = aReceipt("given");
    once.lifetime = consentry::engine::lifetimes::once;
    ConsentReceipt phoneOnly = aReceipt("given");
    phoneOnly.controllerContact = "+49 30 1234567";
    for (const ConsentReceipt& receipt : {aReceipt("given"), once, phoneOnly}) {
        std::string line;
        consentry::engine::writeKantaraJson(line, receipt);
        std::vector<std::string> problems;
        checkAgainst(schema, QJsonDocument::fromJson(QByteArray::fromStdString(line)).object(), "receipt", problems);
        EXPECT_THAT(problems, ::testing::IsEmpty()) << line;
        EXPECT_TRUE(consentry::engine::kantaraGaps(receipt).empty());
    }
    // A host that named no party: not exported, and said why.
    ConsentReceipt bare = aReceipt("given");
    bare.controller.clear();
    bare.controllerContact.clear();
    bare.jurisdiction.clear();
    bare.textSha256.clear();
    EXPECT_EQ(consentry::engine::kantaraGaps(bare),
              (std::vector<std::string>{"controller", "controllerContact", "jurisdiction", "notice"}));
    std::string line;
    consentry::engine::writeKantaraJson(line, bare);
    std::vector<std::string> problems;
    checkAgainst(schema, QJsonDocument::fromJson(QByteArray::fromStdString(line)).object(), "receipt", problems);
    EXPECT_THAT(problems, ::testing::Contains(::testing::HasSubstr("receipt.jurisdiction: required, empty")))
        << "the check sees what the gaps keep out";
    EXPECT_THAT(problems,
                ::testing::Contains(::testing::HasSubstr("receipt.piiControllers[0].piiController: required, empty")));
}

TEST(ReceiptExport, OnlyAGivenConsentIsAKantaraReceipt)
{
    for (const char* event : {"given", "refused", "dismissed", "withdrawn", "expired", "answered", "not-applied"}) {
        SCOPED_TRACE(event);
        EXPECT_EQ(consentry::engine::hasKantaraReceipt(aReceipt(event)), std::string(event) == "given");
    }
}

TEST(ReceiptExport, ADpvRecordUsesTheVocabularysTerms)
{
    const QJsonObject record = consentry::engine::dpvConsentRecord(aReceipt("given"));
    const QJsonObject context = record.value("@context").toObject();
    EXPECT_EQ(context.value("dpv").toString(), "https://w3id.org/dpv#");
    EXPECT_EQ(context.value("dct").toString(), "http://purl.org/dc/terms/");
    EXPECT_EQ(keysOf(record), (std::set<QString>{"@context", "@id", "@type", "dpv:hasIdentifier", "dpv:hasDataSubject",
                                                 "dpv:hasConsentStatus", "dpv:hasPurpose", "dpv:hasDataController",
                                                 "dpv:hasJurisdiction", "dpv:hasNotice", "dpv:hasWithdrawalMethod",
                                                 "dpv:hasDuration", "dct:date", "dct:conformsTo", "dct:hasVersion"}));
    EXPECT_EQ(record.value("@type").toString(), "dpv:ConsentRecord");
    EXPECT_EQ(record.value("@id").toString(), "urn:uuid:4c925400-9d0a-46a3-818b-7a116e00d641");
    EXPECT_EQ(record.value("dpv:hasIdentifier").toString(), "4c925400-9d0a-46a3-818b-7a116e00d641");
    EXPECT_EQ(record.value("dpv:hasDataSubject")["@type"].toString(), "dpv:DataSubject");
    EXPECT_EQ(record.value("dpv:hasPurpose")["@type"].toString(), "dpv:Purpose");
    EXPECT_EQ(record.value("dpv:hasPurpose")["dct:title"].toString(), "UsageStatistics");
    EXPECT_EQ(record.value("dpv:hasPurpose")["dct:description"].toString(), "Counting the features used");
    EXPECT_EQ(record.value("dpv:hasDataController")["@type"].toString(), "dpv:DataController");
    EXPECT_EQ(record.value("dpv:hasDataController")["dpv:hasName"].toString(), "Example Ltd");
    EXPECT_EQ(record.value("dpv:hasDataController")["dpv:hasContact"].toString(), "privacy@example.org");
    EXPECT_EQ(record.value("dpv:hasJurisdiction").toString(), "DE");
    EXPECT_EQ(record.value("dpv:hasNotice")["@id"].toString(), "urn:sha256:" + QString(64, 'a'));
    EXPECT_EQ(record.value("dpv:hasDuration").toString(), "until withdrawn");
    EXPECT_EQ(record.value("dct:date")["@type"].toString(), "xsd:dateTime");
    EXPECT_EQ(record.value("dct:date")["@value"].toString(), "2026-12-22T19:48:01.050Z");
    EXPECT_EQ(record.value("dct:hasVersion").toString(), "5");

    // Every short name expands through the record's own context.
    std::function<void(const QJsonObject&)> expands = [&](const QJsonObject& object) {
        for (auto field = object.begin(); field != object.end(); ++field) {
            const QString& key = field.key();
            if (key == "@context") {
                continue;
            }
            if (!key.startsWith('@')) {
                EXPECT_TRUE(context.contains(key.section(':', 0, 0))) << key.toStdString();
            }
            if (field.value().isObject()) {
                expands(field.value().toObject());
            }
            const QString value = field.value().toString();
            if ((key == "@type" || key == "@id") && value.contains(':') && !value.startsWith("urn:")) {
                EXPECT_TRUE(context.contains(value.section(':', 0, 0))) << value.toStdString();
            }
        }
    };
    expands(record);
}

TEST(ReceiptExport, EachEventHasItsDpvConsentStatus)
{
    const std::pair<const char*, const char*> statuses[] = {
        {"given", "dpv:ConsentGiven"},           {"refused", "dpv:ConsentRefused"},
        {"withdrawn", "dpv:ConsentWithdrawn"},   {"expired", "dpv:ConsentExpired"},
        {"dismissed", "dpv:ConsentRequested"},   {"answered", "dpv:ConsentRequested"},
        {"not-applied", "dpv:ConsentRequested"},
    };
    for (const auto& [event, status] : statuses) {
        SCOPED_TRACE(event);
        EXPECT_EQ(consentry::engine::dpvConsentRecord(aReceipt(event))
                      .value("dpv:hasConsentStatus")
                      .toObject()
                      .value("@id")
                      .toString(),
                  status);
    }
    // A withdrawal shows no text: it names no notice.
    ConsentReceipt withdrawal = aReceipt("withdrawn");
    withdrawal.textSha256.clear();
    EXPECT_FALSE(consentry::engine::dpvConsentRecord(withdrawal).contains("dpv:hasNotice"));
}

}  // namespace

namespace {

// Each line is what Qt's compact writer writes of the values it holds, for
// plain receipts and for bytes no host would send (kept by the store as they
// came), and holds those values.
TEST(ReceiptExport, EachLineIsWhatQtWritesForTheSameValues)
{
    const std::vector<std::string> odd = {"plain",
                                          "quote\" back\\slash /",
                                          "\x01\x1f\b\f\n\r\t controls",
                                          "\x7f DEL",
                                          "\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80 wide",
                                          "\xef\xbb\xbf byte order mark",
                                          std::string("a\0b", 3),
                                          "\xff not UTF-8",
                                          ""};
    std::string line;
    for (const std::string& bytes : odd) {
        SCOPED_TRACE(bytes);
        for (const char* event : {"given", "withdrawn"}) {
            ConsentReceipt receipt = aReceipt(event);
            receipt.controller = receipt.controllerContact = receipt.policyName = receipt.purpose = bytes;
            receipt.application = receipt.jurisdiction = receipt.method = bytes;
            for (const bool kantara : {true, false}) {
                kantara ? consentry::engine::writeKantaraJson(line, receipt)
                        : consentry::engine::writeDpvJson(line, receipt);
                QJsonParseError error{};
                const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
                ASSERT_EQ(error.error, QJsonParseError::NoError) << line;
                EXPECT_EQ(document.toJson(QJsonDocument::Compact).toStdString(), line);
                const QJsonObject record = document.object();
                const QString expected = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
                EXPECT_EQ(kantara ? record["piiControllers"][0]["piiController"].toString()
                                  : record["dpv:hasDataController"]["dpv:hasName"].toString(),
                          expected)
                    << line;
            }
        }
    }
}

}  // namespace
