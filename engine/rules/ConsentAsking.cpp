// What is answered before a component asks the person (a standing
// preference, the embargo after repeated dismissals), and the requests the
// person made themselves.
#include "consentry/engine/ConsentAsking.h"

#include "ConsentStorePrivate.h"

namespace consentry::engine {

// Keeps a plain pointer to the store's private part, so this object must not outlive the store
// that holds it.
ConsentAsking::ConsentAsking(ConsentStore::Private& store) : d(&store) {}

ConsentAsking::~ConsentAsking() = default;

const std::vector<std::string>& ConsentAsking::policyCategories()
{
    return AskingRules::categories();
}

void ConsentAsking::setPolicyCategory(const std::string& policyName, std::string category)
{
    d->asking.setCategory(policyName, std::move(category));
}

std::string ConsentAsking::policyCategory(const std::string& policyName) const
{
    return d->asking.categoryOf(policyName);
}

std::string ConsentAsking::defaultStandingPreferencesFile()
{
    return AskingRules::defaultStandingFile();
}

// Replaces what `categories` held and returns the outcome of reading the file, so an empty list
// has to be read together with the status.
Status ConsentAsking::standingRefusals(const std::string& file, std::vector<std::string>& categories)
{
    categories.clear();
    QJsonObject preferences;
    const Status read = AskingRules::readStandingFile(file, preferences);
    for (auto preference = preferences.begin(); preference != preferences.end(); ++preference) {
        // A JSON value that is not a string reads as an empty string here, so it is passed over
        // like a preference other than "Deny".
        if (preference.value().toString() == QLatin1String("Deny")) {
            categories.push_back(preference.key().toStdString());
        }
    }
    return read;
}

void ConsentAsking::setStandingPreferencesFile(std::string path)
{
    d->asking.setStandingFile(std::move(path));
}

void ConsentAsking::setDismissalLimit(int dismissals, std::chrono::seconds window)
{
    d->asking.setDismissalLimit(dismissals, window);
}

// The mark is set before the receipts are read, so it stands even when that read fails and its
// status is returned.
Status ConsentAsking::markUserInitiated(const std::string& policyName)
{
    d->asking.markUserInitiated(policyName);
    // A decision the standing preference made is not the person's answer
    // to this request: withdrawn, they are asked.
    std::vector<ConsentReceipt> newest;
    const Status read = d->receipts.newest(policyName, 1, newest);
    const ConsentReceipt* latest = newest.empty() ? nullptr : &newest.back();
    std::string value;
    // The decision is withdrawn only if the newest receipt is a refusal by the standing preference
    // and the store still holds that same answer; a value changed since then is left alone.
    if (read.ok() && latest != nullptr && latest->actor == standingPreference && latest->event == events::refused &&
        d->store.readValue(consentry::protocol::policyKey(policyName), value).ok() && value == latest->answer) {
        return d->owner.removeDecision(policyName, "user-initiated");
    }
    return read;
}

// Ok means the person may be asked. Answered means the request is already dealt with here, so the
// caller must not show it.
Status ConsentAsking::mayAsk(const LocalMessage& request, const std::string& policyName,
                             const std::vector<std::string>& choices)
{
    // Taking the mark uses it up: one mark lets one request past both the standing preference and
    // the embargo.
    if (d->asking.takeUserInitiated(policyName)) {
        return Status();
    }
    std::string why;
    if (const std::string category = d->asking.standingRefusal(policyName, why); !category.empty()) {
        const auto refusal = std::find_if(choices.begin(), choices.end(), [&](const std::string& choice) {
            return d->receipts.eventFor(choice) == events::refused;
        });
        // When none of the offered choices counts as a refusal there is nothing to answer with,
        // and the request goes on to the embargo check.
        if (refusal != choices.end()) {
            // The expectation is registered before the answer is given, so that
            // ConsentStore::setValue can match the write that follows.
            const std::string value = d->owner.expectAnswer(request, *refusal);
            const Status answered =
                d->receipts.answer(request, value, choices, standingPreference, d->owner.settings().language());
            if (!answered.ok()) {
                d->owner.forgetAnswer(request);
            }
            if (answered.code() == Status::Code::WriteFailed) {
                consentry::postConsentAnswer(request, consentry::protocol::undecided);
            }
            return Status(Status::Code::Answered,
                          "'" + policyName + "' (" + category + ") was answered " + value + " without asking: " + why);
        }
    }
    const std::int64_t now = nowMilliseconds();
    if (const std::int64_t end = d->asking.embargoEnd(policyName, d->receipts, now); end != 0) {
        const std::string key = suppressedRequestsKey(policyName);
        std::string count;
        // A count that is missing or unreadable starts at 0; a stored "4" becomes "5". The outcome
        // of the write is not looked at, so the request ends undecided either way.
        const int before = d->store.readValue(key, count).ok() ? std::atoi(count.c_str()) : 0;
        d->store.writeValue(key, std::to_string(before + 1), std::string());
        consentry::postConsentAnswer(request, consentry::protocol::undecided);
        return Status(Status::Code::Answered,
                      "'" + policyName + "' was not asked: dismissed too often of late; asked again from " +
                          QDateTime::fromMSecsSinceEpoch(end, Qt::UTC).toString(Qt::ISODate).toStdString() +
                          " (or when the person asks for it)");
    }
    return Status();
}

int ConsentAsking::suppressedRequests(const std::string& policyName)
{
    std::string count;
    return d->store.readValue(suppressedRequestsKey(policyName), count).ok() ? std::atoi(count.c_str()) : 0;
}

// mayAsk writes the count and suppressedRequests reads it under this one key.
std::string ConsentAsking::suppressedRequestsKey(const std::string& policyName)
{
    return suppressedPrefix + policyName;
}

}  // namespace consentry::engine
