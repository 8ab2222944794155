// The receipts in the auditors' formats, field by field: Kantara Consent
// Receipt v1.1 by its field names and types, and DPV consent records by the
// vocabulary's terms, every short name expanding through the record's own
// @context.
#include <algorithm>
#include <set>
#include <string>
#include <tuple>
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

// A receipt with every party, text and purpose filled in, so that a test changes or clears just
// the fields it is about. Each call gives the same receiptId and policy name: receipts made for
// different events count as one consent's unless the test gives them another id. The lifetime is
// left at its default, which the exports word as lasting until withdrawn.
ConsentReceipt aReceipt(const std::string& event)
{
    ConsentReceipt receipt;
    receipt.receiptId = "4c925400-9d0a-46a3-818b-7a116e00d641";
    receipt.recordVersion = 5;
    receipt.time = "2026-12-22T19:48:01.050Z";
    receipt.policyName = "UsageStatistics";
    receipt.language = "pt_BR";
    // 64 hex digits, the length of a SHA-256. Each pair "aa" is one byte 0xaa, so the hash stands
    // for 32 such bytes, which the policyUrl check builds for itself.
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

// Comparing whole sets makes a surplus member fail a test just as a missing one does, whatever the
// order.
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
    // 19:48:01 on that day in UTC; the .050 of the receipt's time is dropped. The DPV record keeps
    // it.
    EXPECT_EQ(receipt.value("consentTimestamp").toInteger(), 1797968881);
    EXPECT_EQ(receipt.value("collectionMethod").toString(), "dialog");
    EXPECT_EQ(receipt.value("consentReceiptID").toString(), "4c925400-9d0a-46a3-818b-7a116e00d641");
    // Just the language part of "pt_BR"; the DPV record gives the whole tag, as "pt-BR".
    EXPECT_EQ(receipt.value("language").toString(), "pt");
    EXPECT_EQ(receipt.value("piiPrincipalId").toString(), "local-person");
    // The text kept under its hash, named as RFC 6920 names a resource by its hash.
    const QByteArray digest(32, '\xaa');
    // The hash goes in as its 32 raw bytes in base64url without padding, 43 characters, not as the
    // 64 hex digits the receipt holds.
    EXPECT_EQ(receipt.value("policyUrl").toString(),
              "ni:///sha-256;" + digest.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    // Compared as a QJsonValue because toBool() would give false for a missing member too, and the
    // check would pass without the field.
    EXPECT_EQ(receipt.value("sensitive"), QJsonValue(false));
    EXPECT_EQ(receipt.value("spiCat"), QJsonValue(QJsonArray()));

    const QJsonArray controllers = receipt.value("piiControllers").toArray();
    // Asserted, not expected, since the lines below read element 0.
    ASSERT_EQ(controllers.size(), 1);
    const QJsonObject controller = controllers[0].toObject();
    EXPECT_EQ(keysOf(controller),
              (std::set<QString>{"piiController", "onBehalf", "contact", "address", "email", "phone"}));
    EXPECT_EQ(controller.value("piiController").toString(), "Example Ltd");
    EXPECT_EQ(controller.value("onBehalf"), QJsonValue(false));
    EXPECT_EQ(controller.value("contact").toString(), "privacy@example.org");
    // The receipt has one contact field; as it holds an e-mail address here, it fills both
    // members.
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
    // The policy's name is the category, beside the purpose in the host's own words.
    EXPECT_EQ(purpose.value("purposeCategory"), QJsonValue(QJsonArray{"UsageStatistics"}));
    EXPECT_EQ(purpose.value("consentType").toString(), "EXPLICIT");
    EXPECT_EQ(purpose.value("piiCategory"), QJsonValue(QJsonArray()));
    EXPECT_EQ(purpose.value("primaryPurpose"), QJsonValue(true));
    EXPECT_EQ(purpose.value("termination").toString(), "until withdrawn");
    EXPECT_EQ(purpose.value("thirdPartyDisclosure"), QJsonValue(false));

    ConsentReceipt once = aReceipt("given");
    once.lifetime = consentry::engine::lifetimes::once;
    // Cleared along with the change of lifetime, so that one receipt shows both the wording for a
    // single run and the fallback for the purpose.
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
    // A node without a type accepts any value. JSON has one kind of number, so an integer is told
    // by comparing the two readings: for 1.5, toInteger() gives its default 0, which differs from
    // 1.5, and the value is refused.
    const bool typed = type.isEmpty() || (type == "string" && value.isString()) ||
                       (type == "integer" && value.isDouble() && value.toDouble() == double(value.toInteger())) ||
                       (type == "number" && value.isDouble()) || (type == "boolean" && value.isBool()) ||
                       (type == "array" && value.isArray()) || (type == "object" && value.isObject());
    if (!typed) {
        problems.push_back(path + ": not of type " + type.toStdString());
        // Stops here, as a value of the wrong type would go on to be reported once more for each
        // member it lacks.
        return;
    }
    if (schema.contains("enum") && !schema.value("enum").toArray().contains(value)) {
        problems.push_back(path + ": not one of its values");
    }
    const QJsonObject properties = schema.value("properties").toObject();
    for (const QJsonValue& name : schema.value("required").toArray()) {
        // toObject() of anything but an object is empty, so a value of another kind under a node
        // without a type has every required name reported missing.
        const QJsonValue member = value.toObject().value(name.toString());
        if (member.isUndefined()) {
            problems.push_back(path + "." + name.toString().toStdString() + ": required, missing");
        } else if (member.isString() && member.toString().isEmpty() &&
                   properties.value(name.toString()).toObject().value("type").toString() == "string") {
            problems.push_back(path + "." + name.toString().toStdString() + ": required, empty");
        }
    }
    // Goes through the schema's properties, not the value's members: an optional property that is
    // absent is no problem, and a member the schema does not describe goes unreported.
    for (auto property = properties.begin(); property != properties.end(); ++property) {
        if (value.toObject().contains(property.key())) {
            checkAgainst(property.value().toObject(), value.toObject().value(property.key()),
                         path + "." + property.key().toStdString(), problems);
        }
    }
    if (schema.contains("items")) {
        const QJsonArray items = value.toArray();
        // One schema serves every item. The index goes into the path, so a problem reads like
        // "receipt.piiControllers[0].piiController: required, empty".
        for (qsizetype i = 0; i < items.size(); ++i) {
            checkAgainst(schema.value("items").toObject(), items[i], path + "[" + std::to_string(i) + "]", problems);
        }
    }
    if (schema.contains("oneOf")) {
        int matching = 0;
        for (const QJsonValue& branch : schema.value("oneOf").toArray()) {
            // Each branch gets a list of its own, since failing one branch is normal and must not
            // reach the caller's problems.
            std::vector<std::string> branchProblems;
            checkAgainst(branch.toObject(), value, path, branchProblems);
            matching += branchProblems.empty() ? 1 : 0;
        }
        // oneOf asks for exactly one match, so a value that fits two branches is reported just as
        // one that fits none.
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
        // Skips the whole test, the checks of kantaraGaps() on the bare receipt included.
        GTEST_SKIP() << "no copy of the Kantara schema beside the project";
    }
    QByteArray text;
    // The schema file has comment lines, which QJsonDocument does not parse. Only lines that begin
    // with the two slashes, after any indentation, are dropped; a comment behind JSON on the same
    // line would stay and make the parse fail.
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (!line.trimmed().startsWith("//")) {
            text += line + "\n";
        }
    }
    const QJsonObject schema = QJsonDocument::fromJson(text).object();
    // A text that did not parse gives an empty object, and against that every receipt would pass.
    ASSERT_FALSE(schema.value("required").toArray().isEmpty());
    ConsentReceipt once = aReceipt("given");
    once.lifetime = consentry::engine::lifetimes::once;
    ConsentReceipt phoneOnly = aReceipt("given");
    // A contact that is no e-mail address: the receipt must meet the schema's required fields with
    // a telephone number as well.
    phoneOnly.controllerContact = "+49 30 1234567";
    for (const ConsentReceipt& receipt : {aReceipt("given"), once, phoneOnly}) {
        std::string line;
        consentry::engine::writeKantaraJson(line, receipt);
        std::vector<std::string> problems;
        // The line is parsed back and checked as written, so the writer is tested and not just the
        // object behind it.
        checkAgainst(schema, QJsonDocument::fromJson(QByteArray::fromStdString(line)).object(), "receipt", problems);
        EXPECT_THAT(problems, ::testing::IsEmpty()) << line;
        // The two checks must agree: a receipt that meets the schema has no gaps to name.
        EXPECT_TRUE(consentry::engine::kantaraGaps(receipt).empty());
    }
    // A host that named no party: not exported, and said why.
    ConsentReceipt bare = aReceipt("given");
    // The four fields cleared here are the four gaps expected, in that order; an empty textSha256
    // is the one called "notice".
    bare.controller.clear();
    bare.controllerContact.clear();
    bare.jurisdiction.clear();
    bare.textSha256.clear();
    EXPECT_EQ(consentry::engine::kantaraGaps(bare),
              (std::vector<std::string>{"controller", "controllerContact", "jurisdiction", "notice"}));
    std::string line;
    // The writer does not refuse such a receipt but writes its empty members. It is kantaraGaps()
    // that tells such a receipt from one fit to export.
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
        // The event alone decides: aReceipt("answered") holds the answer Allow like a given one,
        // and still has no Kantara receipt.
        EXPECT_EQ(consentry::engine::hasKantaraReceipt(aReceipt(event)), std::string(event) == "given");
    }
}

// A host's facts of its processing: every form the host file may give, and
// what it must refuse.
TEST(ReceiptExport, TheHostsProcessingFactsAreReadOrRefusedByName)
{
    using consentry::engine::ProcessingFacts;
    // Each pair is a host file's JSON and a part of the message it must be refused with; a null
    // second member means that it must be read. The messages carry the path to the fault, such as
    // policies.A.storage.duration, so that a host can find it in its file.
    const std::pair<const char*, const char*> cases[] = {
        {R"({})", nullptr},
        {R"({"controllerId": "https://example.org/", "controllerAddress": "1 Main St", "legalBasis": "dpv:Consent",
             "policies": {"*": {"storage": {"locations": ["loc:DE", "dpv:WithinDevice"], "duration": "P6M"}},
                          "A": {"personalData": ["pd:IPAddress", {"description": "counts"},
                                                 {"description": "ids", "category": "pd:Identifier"}],
                                "recipients": ["Example Analytics", "https://stats.example/"],
                                "storage": {"duration": "until-withdrawn"},
                                "rights": [{"title": "Access", "exercisedAt": "https://example.org/access"}]}}})",
         nullptr},
        {R"([])", "it is not an object"},
        {R"({"controler": "x"})", "unknown member \"controler\""},
        {R"({"controllerAddress": ""})", "controllerAddress is not a non-empty string"},
        {R"({"legalBasis": "Consent"})", "legalBasis is neither"},
        {R"({"policies": []})", "policies is not an object"},
        {R"({"policies": {"A": {"personalData": ["an e-mail address"]}}})", "policies.A.personalData holds"},
        {R"({"policies": {"A": {"personalData": [{"description": ""}]}}})", "policies.A.personalData holds"},
        {R"({"policies": {"A": {"personalData": [{"description": "x", "kind": "y"}]}}})",
         "policies.A.personalData holds"},
        {R"({"policies": {"A": {"storage": {"duration": "6 months"}}}})", "policies.A.storage.duration is neither"},
        {R"({"policies": {"A": {"storage": {"duration": "P"}}}})", "policies.A.storage.duration is neither"},
        {R"({"policies": {"A": {"storage": {"locations": ["Germany"]}}}})",
         "policies.A.storage.locations: \"Germany\""},
        {R"({"policies": {"A": {"storage": {"where": []}}}})", "unknown member \"where\""},
        {R"({"policies": {"A": {"recipients": [""]}}})", "policies.A.recipients holds"},
        {R"({"policies": {"A": {"rights": [{"title": "Access"}]}}})", "policies.A.rights holds"},
        {R"({"policies": {"A": {"purpose": "x"}}})", "policies.A has an unknown member \"purpose\""},
    };
    for (const auto& [json, problem] : cases) {
        SCOPED_TRACE(json);
        const QJsonDocument document = QJsonDocument::fromJson(QByteArray(json));
        // Guards the table itself: a JSON text mistyped here would not parse, and would otherwise
        // be tested as something else.
        ASSERT_FALSE(document.isNull());
        ProcessingFacts facts;
        // The value has to keep the kind it was written as. Calling object() on the document "[]"
        // would give an empty object, which is accepted as "{}" is, and the refusal of an array
        // would go untested.
        const consentry::engine::Status read = ProcessingFacts::fromJson(
            document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array()), facts);
        if (problem == nullptr) {
            EXPECT_TRUE(read.ok()) << read.message();
        } else {
            // The code is checked besides the text, so a refusal for any other reason does not
            // pass.
            EXPECT_EQ(read.code(), consentry::engine::Status::Code::Invalid);
            EXPECT_THAT(read.message(), ::testing::HasSubstr(problem));
        }
    }
}

// Writes through a DpvRecords that the caller keeps, because the recipients, the notices already
// seen and the gaps build up in it from one receipt to the next. dpvConsentRecord() takes a
// receipt alone.
QJsonObject recordOf(consentry::engine::DpvRecords& records, const ConsentReceipt& receipt)
{
    std::string line;
    records.write(line, receipt);
    return QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
}

// What a record holds comes from the receipt, the host's facts (a policy's
// own over those of every policy) and the uses under that receipt alone;
// what nobody gave is left out and named once.
TEST(ReceiptExport, ADpvRecordTakesEachFactFromWhereItIsKnown)
{
    // "*" gives three facts for every policy and "Other" gives one of its own, so the two receipts
    // below show which of them is used.
    consentry::engine::ProcessingFacts facts;
    ASSERT_TRUE(
        consentry::engine::ProcessingFacts::fromJson(QJsonDocument::fromJson(R"({"controllerAddress": "1 Main St",
                        "policies": {"*": {"personalData": ["pd:IPAddress"], "storage": {"duration": "P6M"},
                                           "recipients": ["Example Analytics"]},
                                     "Other": {"personalData": [{"description": "crash dumps"}]}}})")
                                                         .object(),
                                                     facts)
            .ok());
    consentry::engine::DpvRecords records(facts);
    ConsentReceipt given = aReceipt("given");
    // The same address twice and one under another receipt's id: the record must name the first
    // once and leave the second out.
    records.addRecipient(given.receiptId, "https://stats.example/v1");
    records.addRecipient(given.receiptId, "https://stats.example/v1");
    records.addRecipient("another-receipt", "https://elsewhere.example/");
    const QJsonObject record = recordOf(records, given);
    const QJsonObject process = record.value("dpv:hasProcess").toObject();
    EXPECT_EQ(record.value("dct:identifier").toString(), "4c925400-9d0a-46a3-818b-7a116e00d641");
    EXPECT_EQ(record.value("@id").toString(), "urn:uuid:4c925400-9d0a-46a3-818b-7a116e00d641");
    // The order of the array counts, the declared recipient coming first. The order of members
    // within an object does not, as QJsonObject sorts them by key.
    EXPECT_EQ(process.value("dpv:hasRecipient").toArray(),
              (QJsonArray{QJsonObject{{"dpv:hasName", "Example Analytics"}, {"@type", "dpv:Recipient"}},
                          QJsonObject{{"@type", "dpv:Recipient"}, {"schema:url", "https://stats.example/v1"}}}))
        << "declared, then where this consent's uses went, each once";
    EXPECT_EQ(process["dpv:hasPersonalData"][0]["skos:broader"]["@id"].toString(), "pd:IPAddress");
    // The receipt's plain "DE" becomes a term of the vocabulary, typed as a country.
    EXPECT_EQ(process["dpv:hasJurisdiction"]["@id"].toString(), "loc:DE");
    EXPECT_EQ(process["dpv:hasJurisdiction"]["@type"].toString(), "dpv:Country");
    EXPECT_EQ(process["dpv:hasDataController"]["schema:address"]["schema:description"].toString(), "1 Main St");
    EXPECT_EQ(process["dpv:hasDataController"]["schema:contactPoint"]["schema:email"].toString(),
              "privacy@example.org");
    // The facts above name no legal basis, so it is derived from the receipt.
    EXPECT_EQ(process["dpv:hasLegalBasis"]["@id"].toString(), "dpv:ExplicitlyExpressedConsent")
        << "a person's answer in the dialog";
    EXPECT_EQ(record["dpv:hasNotice"]["dct:language"].toString(), "pt-BR");
    EXPECT_EQ(record["dpv:hasConsentStatus"]["dpv:isIndicatedBy"]["@id"].toString(), "_:subject");
    // Between them the receipt and the facts give everything the record asks for; without the
    // facts, the address, the personal data, the storage condition and the recipients would be
    // named here.
    EXPECT_TRUE(records.gaps().empty());

    // A policy's own facts stand over those of every policy.
    ConsentReceipt other = aReceipt("refused");
    other.policyName = "Other";
    // A new id matters, because uses are kept by receipt id. Under the id of the given consent,
    // the address recorded for it would turn up here as a second recipient.
    other.receiptId = "9a1f0c3e-1111-4a3b-9c2d-5e6f7a8b9c0d";
    const QJsonValue otherProcess = recordOf(records, other).value("dpv:hasProcess");
    EXPECT_EQ(otherProcess["dpv:hasPersonalData"][0]["dct:description"].toString(), "crash dumps");
    // The one recipient is Example Analytics, from "*": "Other" replaces only the personal data it
    // gives, and the facts it does not mention still come from every policy's.
    EXPECT_EQ(otherProcess["dpv:hasRecipient"].toArray().size(), 1) << "no use was recorded under a refusal";

    // A withdrawal shows no text: it names the notice of the consent it ends.
    ConsentReceipt withdrawal = aReceipt("withdrawn");
    withdrawal.textSha256.clear();
    withdrawal.language.clear();
    // The withdrawal has neither hash nor language any more, so its notice can only come from what
    // was written through the same `records` before. The order of the writes is part of what is
    // tested.
    EXPECT_EQ(recordOf(records, withdrawal)["dpv:hasNotice"], record["dpv:hasNotice"]);

    // Nothing to say: left out, and each gap named once.
    consentry::engine::DpvRecords bare;
    // A copy of the withdrawal, so its hash and language are already empty. As `bare` has written
    // nothing before, it knows no notice to name in their place, and "notice" becomes a gap.
    ConsentReceipt unnamed = withdrawal;
    unnamed.controller.clear();
    unnamed.controllerContact.clear();
    unnamed.jurisdiction.clear();
    // The one change here that is not a gap: it alters the legal basis and who indicated the
    // consent, both checked below.
    unnamed.actor = "fixed";
    const QJsonObject empty = recordOf(bare, unnamed);
    // Written a second time for its effect on the gaps alone: the list must still hold each of
    // them once.
    recordOf(bare, unnamed);
    EXPECT_EQ(bare.gaps(),
              (std::vector<std::string>{"personal data", "storage condition", "controller", "controller contact",
                                        "controller address", "recipients", "jurisdiction", "notice"}));
    const QJsonObject emptyProcess = empty.value("dpv:hasProcess").toObject();
    for (const char* left :
         {"dpv:hasPersonalData", "dpv:hasStorageCondition", "dpv:hasRecipient", "dpv:hasJurisdiction"}) {
        // The member must be absent, not there with an empty value.
        EXPECT_FALSE(emptyProcess.contains(left)) << left;
    }
    EXPECT_FALSE(empty.contains("dpv:hasNotice"));
    EXPECT_EQ(emptyProcess["dpv:hasLegalBasis"]["@id"].toString(), "dpv:UninformedConsent")
        << "a scripted answer: the person was not asked";
    EXPECT_EQ(empty["dpv:hasConsentStatus"]["dpv:isIndicatedBy"]["@id"].toString(), "_:controller");
}

TEST(ReceiptExport, EachEventHasItsDpvConsentStatusAndDuration)
{
    // The event, the status type it maps to, and how the text of its duration begins. An empty
    // third member marks the event whose duration is a count instead of a wait for something.
    const std::tuple<const char*, const char*, const char*> statuses[] = {
        {"given", "dpv:ConsentGiven", "its withdrawal"},
        {"refused", "dpv:ConsentRefused", "the person's next decision"},
        {"withdrawn", "dpv:ConsentWithdrawn", "the person's next decision"},
        {"expired", "dpv:ConsentExpired", "the person's next decision"},
        {"dismissed", "dpv:ConsentRequestDeferred", "the application's next question"},
        {"answered", "dpv:ConsentUnknown", "the person's next decision"},
        {"not-applied", "dpv:ConsentInvalidated", ""},
    };
    for (const auto& [event, status, until] : statuses) {
        SCOPED_TRACE(event);
        const QJsonObject record = consentry::engine::dpvConsentRecord(aReceipt(event));
        const QJsonObject said = record.value("dpv:hasConsentStatus").toObject();
        EXPECT_EQ(said.value("@type").toString(), status);
        // The receipt's time as it stands, with its milliseconds.
        EXPECT_EQ(said["dpv:isIndicatedAtTime"]["@value"].toString(), "2026-12-22T19:48:01.050Z");
        EXPECT_EQ(said["dpv:isIndicatedAtTime"]["@type"].toString(), "xsd:dateTime");
        EXPECT_EQ(said["dpv:hasIndicationMethod"].toString(), "answered in the application's consent dialog");
        if (*until != '\0') {
            EXPECT_EQ(said["dpv:hasDuration"]["@type"].toString(), "dpv:UntilEventDuration");
            // Only the beginning is compared, so the text may go on after it.
            EXPECT_THAT(said["dpv:hasDuration"]["rdf:value"].toString().toStdString(), ::testing::StartsWith(until));
        } else {
            EXPECT_EQ(said["dpv:hasDuration"]["@type"].toString(), "dpv:FixedOccurrencesDuration");
            // The default of -1 keeps a missing value, or one that is not a number, from passing
            // as the expected 0.
            EXPECT_EQ(said["dpv:hasDuration"]["rdf:value"].toInt(-1), 0) << "it never took effect";
        }
    }
    ConsentReceipt once = aReceipt("given");
    // The lifetime changes the duration and not the event: the same given consent would otherwise
    // last until its withdrawal.
    once.lifetime = consentry::engine::lifetimes::once;
    const QJsonValue onceStatus = consentry::engine::dpvConsentRecord(once).value("dpv:hasConsentStatus");
    EXPECT_EQ(onceStatus["dpv:hasDuration"]["rdf:value"].toString(), "the end of this run of the application");
}

}  // namespace

namespace {

// Bytes no host would send, kept by the store as they came: a Kantara line
// is what Qt's compact writer writes of its values, or, for bytes that are
// not text, not written at all; a DPV line keeps them as a base64 literal.
TEST(ReceiptExport, EachLineKeepsTheBytesItHolds)
{
    // The entry with a NUL is built with its length, 3, since a plain literal would end at the NUL
    // and leave just "a". The byte order mark is valid UTF-8, yet it is expected to be treated
    // like the two entries after the NUL that are not.
    const std::vector<std::string> odd = {"plain",
                                          "quote\" back\\slash /",
                                          "\x01\x1f\b\f\n\r\t controls",
                                          "\x7f DEL",
                                          "\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80 wide",
                                          "\xef\xbb\xbf byte order mark",
                                          std::string("a\0b", 3),
                                          "\xff not UTF-8",
                                          "\xed\xa0\x80 a surrogate"};
    // Used again for every line, so each writer must replace what it finds: a line added behind
    // the last one would not parse.
    std::string line;
    for (const std::string& bytes : odd) {
        SCOPED_TRACE(bytes);
        // Told by the first byte, which holds for the entries above only. A new entry with its bad
        // bytes further in, or with ordinary text that starts with 0xef, needs this test changed
        // as well.
        const bool text = bytes[0] != '\xef' && bytes[0] != '\xff' && bytes[0] != '\xed';
        for (const char* event : {"given", "withdrawn"}) {
            ConsentReceipt receipt = aReceipt(event);
            // The same bytes go into all the free text fields, while the id, time, hash and
            // language stay sound, so whatever goes wrong comes from the bytes.
            receipt.controller = receipt.controllerContact = receipt.policyName = receipt.purpose = bytes;
            receipt.application = receipt.jurisdiction = receipt.method = bytes;
            const std::vector<std::string> gaps = consentry::engine::kantaraGaps(receipt);
            // Seven fields hold the bytes, but the gap is named once. Other gaps are not looked
            // at.
            EXPECT_EQ(std::count(gaps.begin(), gaps.end(), "text"), text ? 0 : 1);
            if (text) {
                consentry::engine::writeKantaraJson(line, receipt);
                QJsonParseError error{};
                const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
                ASSERT_EQ(error.error, QJsonParseError::NoError) << line;
                // Parsing the line and writing it again must give it back byte for byte, which
                // fixes the order of the members, sorted as QJsonObject keeps them, as well as the
                // way each character is escaped.
                EXPECT_EQ(document.toJson(QJsonDocument::Compact).toStdString(), line);
                EXPECT_EQ(document["piiControllers"][0]["piiController"].toString().toStdString(), bytes);
            }
            consentry::engine::writeDpvJson(line, receipt);
            QJsonParseError error{};
            const QJsonObject record = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error).object();
            ASSERT_EQ(error.error, QJsonParseError::NoError) << line;
            // The controller's name stands for all the fields that hold the bytes.
            const QJsonValue name = record["dpv:hasProcess"]["dpv:hasDataController"]["dpv:hasName"];
            if (text) {
                EXPECT_EQ(name.toString().toStdString(), bytes);
            } else {
                EXPECT_EQ(name["@type"].toString(), "xsd:base64Binary");
                // Decoding must give back exactly the bytes put in. Kept as a plain string, the
                // invalid ones would have become replacement characters, from which they cannot be
                // recovered.
                EXPECT_EQ(QByteArray::fromBase64(name["@value"].toString().toLatin1()).toStdString(), bytes);
            }
        }
    }
}

}  // namespace
