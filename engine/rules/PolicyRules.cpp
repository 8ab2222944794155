/*
 * Decides which value a policy reads, and turns per-policy settings into a JSON record and back.
 * Callers' PolicySettings are converted to plain rules::Settings before the rules run, and the
 * rules weigh an administrator's value, a grant for this time and a stored decision in that order.
 * KeptPolicySettings reads the record from a DecisionStore and picks the settings for a name,
 * falling back to the record's defaults.
 */
#include "consentry/engine/PolicyRules.h"

#include <map>

#include <QJsonDocument>
#include <QJsonObject>

#include "ConsentProtocol.h"
#include "PolicyRulesCore.h"
#include "consentry/engine/ConsentReceipt.h"

namespace consentry::engine {

struct CONSENTRY_ENGINE_NO_EXPORT PolicySettings::Private {
    rules::Settings settings;
};

PolicySettings::PolicySettings() : d(std::make_unique<Private>()) {}
// Copies what the pointer holds, not the pointer, so that changing one object's settings leaves
// the other's alone.
PolicySettings::PolicySettings(const PolicySettings& other) : d(std::make_unique<Private>(*other.d)) {}
PolicySettings& PolicySettings::operator=(const PolicySettings& other)
{
    *d = *other.d;
    return *this;
}
// Defaulted here, where Private is complete: unique_ptr needs the full type to delete it.
PolicySettings::~PolicySettings() = default;

bool PolicySettings::offerOnce() const
{
    return d->settings.offerOnce;
}
PolicySettings& PolicySettings::setOfferOnce(bool offer)
{
    d->settings.offerOnce = offer;
    return *this;
}
std::optional<std::chrono::seconds> PolicySettings::validity() const
{
    return d->settings.validity;
}
PolicySettings& PolicySettings::setValidity(std::optional<std::chrono::seconds> validity)
{
    d->settings.validity = validity;
    return *this;
}
bool PolicySettings::reconsentOnChange() const
{
    return d->settings.reconsentOnChange;
}
PolicySettings& PolicySettings::setReconsentOnChange(bool reconsent)
{
    d->settings.reconsentOnChange = reconsent;
    return *this;
}

// Returns the reason a decision no longer holds, or nullptr while it stands. A decision set at
// 1000 ms under a validity of 60 seconds still stands at 61000 ms and has expired at 61001 ms.
const char* expiryOf(const std::string& value, std::int64_t setAtMilliseconds, const std::string& textSha256,
                     const PolicySettings& settings, std::int64_t nowMilliseconds, const std::string& currentTextSha256)
{
    return rules::expiryOf(value, setAtMilliseconds, textSha256, rules::settingsOf(settings), nowMilliseconds,
                           currentTextSha256);
}

PolicyAnswer answerPolicy(const PolicyFacts& facts, const PolicySettings& settings)
{
    return rules::answerPolicy(facts, rules::settingsOf(settings));
}

namespace rules {

Settings settingsOf(const PolicySettings& settings)
{
    // Filled by position, so the order must follow the fields of Settings: two of them are bool,
    // and swapping those would still compile.
    return Settings{settings.offerOnce(), settings.validity(), settings.reconsentOnChange()};
}

PolicySettings policySettingsOf(const Settings& settings)
{
    return PolicySettings()
        .setOfferOnce(settings.offerOnce)
        .setValidity(settings.validity)
        .setReconsentOnChange(settings.reconsentOnChange);
}

// The first source that applies wins. The answer's value points into what `facts` refers to and is
// not a copy, so that data must outlive the answer.
PolicyAnswer answerPolicy(const PolicyFacts& facts, const Settings& settings)
{
    PolicyAnswer answer;
    if (facts.managed != nullptr) {
        answer.source = PolicySource::Administrator;
        answer.value = facts.managed;
        return answer;
    }
    // Comes before the stored decision, so a grant in force also overrides a stored refusal.
    if (facts.grantInForce && facts.grantValue != nullptr) {
        answer.source = PolicySource::ThisTime;
        answer.value = facts.grantValue;
        return answer;
    }
    const StoredValue* stored = facts.stored;
    if (stored == nullptr || stored->value == consentry::protocol::undecided) {
        return answer;
    }
    // Stands in when the current text's hash is not known. Being empty, it makes expiryOf skip the
    // text comparison, so a decision does not expire merely because the text could not be hashed.
    static const std::string unreadable;
    answer.expiredBecause =
        expiryOf(stored->value, stored->setAtMilliseconds, stored->textSha256, settings, facts.nowMilliseconds,
                 facts.currentTextSha256 != nullptr ? *facts.currentTextSha256 : unreadable);
    // An expired decision leaves source and value as they were at the start; only expiredBecause
    // tells it from a policy never decided.
    if (answer.expiredBecause == nullptr) {
        answer.source = PolicySource::Person;
        answer.value = &stored->value;
    }
    return answer;
}

}  // namespace rules

bool isPolicyName(const std::string& name)
{
    // The empty test must come first, since front() and back() need at least one character.
    if (name.empty() || name.find('\0') != std::string::npos || name.front() == '/' || name.back() == '/' ||
        name.find("//") != std::string::npos) {
        return false;
    }
    // With a slash at both ends, one search finds a dot segment at the start, middle or end: ".."
    // becomes "/../" and is refused, while "a/..b" becomes "/a/..b/" and passes.
    const std::string wrapped = "/" + name + "/";
    return wrapped.find("/./") == std::string::npos && wrapped.find("/../") == std::string::npos;
}

struct CONSENTRY_ENGINE_NO_EXPORT KeptPolicySettings::Private {
    PolicySettings defaults;
    std::map<std::string, PolicySettings> policies;
};

KeptPolicySettings::KeptPolicySettings() : d(std::make_unique<Private>()) {}
KeptPolicySettings::KeptPolicySettings(const KeptPolicySettings& other) : d(std::make_unique<Private>(*other.d)) {}
KeptPolicySettings& KeptPolicySettings::operator=(const KeptPolicySettings& other)
{
    *d = *other.d;
    return *this;
}
KeptPolicySettings::~KeptPolicySettings() = default;

namespace {

// Writes only what differs from the defaults, and readSettings takes an absent key as its default.
// A validity of 0 seconds is still written, since it is not the same as having none.
QJsonObject settingsObject(const PolicySettings& settings)
{
    QJsonObject object;
    if (settings.validity()) {
        object.insert("validitySeconds", static_cast<double>(settings.validity()->count()));
    }
    if (settings.reconsentOnChange()) {
        object.insert("reconsentOnChange", true);
    }
    if (settings.offerOnce()) {
        object.insert("offerOnce", true);
    }
    return object;
}

// Returns false and leaves `settings` untouched when the value is not an object or its validity is
// not a number of at least 0. A null validity is refused too; only an absent one means none.
bool readSettings(const QJsonValue& value, PolicySettings& settings)
{
    if (!value.isObject()) {
        return false;
    }
    const QJsonObject object = value.toObject();
    const QJsonValue validity = object.value("validitySeconds");
    if (!validity.isUndefined() && (!validity.isDouble() || validity.toDouble() < 0)) {
        return false;
    }
    settings = PolicySettings();
    if (validity.isDouble()) {
        // The cast drops any fraction: 1.9 is kept as 1 second.
        settings.setValidity(std::chrono::seconds(static_cast<std::int64_t>(validity.toDouble())));
    }
    // toBool() gives false for an absent key or a value that is not a boolean, so neither makes
    // the record fail.
    settings.setReconsentOnChange(object.value("reconsentOnChange").toBool());
    settings.setOfferOnce(object.value("offerOnce").toBool());
    return true;
}

}  // namespace

std::string KeptPolicySettings::record(const PolicySettings& defaults,
                                       const std::vector<std::pair<std::string, PolicySettings>>& policies)
{
    QJsonObject each;
    for (const auto& [name, settings] : policies) {
        // Inserting a name again replaces its earlier settings, so the last of any duplicates is
        // the one recorded.
        each.insert(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())), settingsObject(settings));
    }
    return QJsonDocument(QJsonObject{{"default", settingsObject(defaults)}, {"policies", each}})
        .toJson(QJsonDocument::Compact)
        .toStdString();
}

bool KeptPolicySettings::read(const std::string& record, KeptPolicySettings& kept)
{
    kept = KeptPolicySettings();
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(record), &error);
    // Filled apart from `kept` and assigned only at the end, so a record that fails halfway leaves
    // the plain defaults rather than some of its policies.
    KeptPolicySettings read;
    if (error.error != QJsonParseError::NoError || !document.isObject() ||
        !readSettings(document.object().value("default"), read.d->defaults) ||
        !document.object().value("policies").isObject()) {
        return false;
    }
    const QJsonObject policies = document.object().value("policies").toObject();
    for (auto policy = policies.begin(); policy != policies.end(); ++policy) {
        if (!readSettings(policy.value(), read.d->policies[policy.key().toStdString()])) {
            return false;
        }
    }
    kept = read;
    return true;
}

bool KeptPolicySettings::readFrom(DecisionStore& store, KeptPolicySettings& kept)
{
    std::string record;
    if (!store.readValue(keptSettingsKey, record).ok()) {
        // A failed read also clears what `kept` held before, so settings from an earlier read do
        // not linger.
        kept = KeptPolicySettings();
        return false;
    }
    return read(record, kept);
}

PolicySettings KeptPolicySettings::of(const std::string& policyName) const
{
    const auto found = d->policies.find(policyName);
    // A policy's own entry replaces the defaults whole, with no merging: if the defaults set a
    // validity and the entry has none, the policy has none.
    return found == d->policies.end() ? d->defaults : found->second;
}

}  // namespace consentry::engine
