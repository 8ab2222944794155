#include "consentry/widgets/ConsentStore.h"

#include "BusHelpers.h"
#include "ConsentProtocol.h"
#include "PolicyEntityPayload.h"
#include "consentry/sqlitestore/ConsentReceipts.h"
#include "consentry/sqlitestore/SqliteConfigurationManager.h"
#include "consentry/widgets/TerminalText.h"

namespace consentry::widgets {

namespace {

// The policy that `key` holds the decision of, if it is a decision's key.
std::optional<std::string> policyOf(const std::string& key)
{
    const std::string prefix = consentry::protocol::policyKeyPrefix;
    if (key.compare(0, prefix.size(), prefix) != 0) {
        return std::nullopt;
    }
    return key.substr(prefix.size());
}

}  // namespace

ConsentStore::ConsentStore(sqlitestore::SqliteConfigurationManager& decisions,
                           sqlitestore::ConsentReceipts& theReceipts)
    : store(decisions), receipts(theReceipts)
{
    // Every change of a decision, from this process or another, goes out on
    // the bus for the components that show decisions.
    decisionWatcher = store.addWatcher(
        consentry::protocol::policyKeyPrefix, [](const std::string& key, const std::optional<std::string>& value) {
            if (const auto policyName = policyOf(key)) {
                consentry::postDecisionChanged(*policyName, value.value_or(consentry::protocol::undecided));
            }
        });
}

ConsentStore::~ConsentStore()
{
    // Once this returns no announcement is running or will run.
    if (decisionWatcher != 0) {
        store.removeWatcher(decisionWatcher);
    }
}

void ConsentStore::setDataDirectory(std::string directory)
{
    if (!directory.empty() && directory.back() != '/') {
        directory += '/';
    }
    std::lock_guard<std::mutex> lock(settingsMutex);
    dataPath = std::move(directory);
}

void ConsentStore::setLanguage(std::string language)
{
    std::lock_guard<std::mutex> lock(settingsMutex);
    languageName = std::move(language);
}

void ConsentStore::setChoices(std::vector<std::string> choices)
{
    std::lock_guard<std::mutex> lock(settingsMutex);
    offered = std::move(choices);
}

std::string ConsentStore::dataDirectory() const
{
    std::lock_guard<std::mutex> lock(settingsMutex);
    return dataPath;
}

std::string ConsentStore::language() const
{
    std::lock_guard<std::mutex> lock(settingsMutex);
    return languageName;
}

std::vector<std::string> ConsentStore::choices() const
{
    std::lock_guard<std::mutex> lock(settingsMutex);
    return offered;
}

std::string ConsentStore::labelsFile() const
{
    std::lock_guard<std::mutex> lock(settingsMutex);
    return dataPath + "locale/" + languageName + "/labels.strings";
}

int ConsentStore::setValue(const std::string& key, const std::string& value, int flags)
{
    if (key == consentry::protocol::dataPathKey || key == consentry::protocol::languageKey) {
        return 1;
    }
    const int result = store.setValue(key, value, flags);
    if (const auto policyName = policyOf(key)) {
        if (result == 0) {
            told(*policyName, value);
        } else {
            // Whoever waits for the answer learns at once that it is lost,
            // and why (the store's error is the writing thread's own).
            const std::string reason = store.lastError();
            {
                std::lock_guard<std::mutex> lock(writesMutex);
                Writes& writes = writeCounts[*policyName];
                ++writes.failed;
                writes.lastFailure = reason;
            }
            written.notify_all();
        }
    }
    return result;
}

int ConsentStore::getValue(const std::string& key, std::string& value, int flags)
{
    if (key == consentry::protocol::dataPathKey) {
        value = dataDirectory();
        return 0;
    }
    if (key == consentry::protocol::languageKey) {
        value = language();
        return 0;
    }
    return store.getValue(key, value, flags);
}

int ConsentStore::removeDecision(const std::string& policyName, const std::string& method)
{
    if (receipts.withdraw(policyName, method) != 0) {
        return 1;
    }
    told(policyName, std::nullopt);
    return 0;
}

int ConsentStore::decisions(std::vector<std::pair<std::string, std::string>>& found)
{
    const std::string prefix = consentry::protocol::policyKeyPrefix;
    std::vector<std::pair<std::string, std::string>> values;
    found.clear();
    if (store.valuesWithPrefix(prefix, values) != 0) {
        return 2;
    }
    for (auto& [key, value] : values) {
        if (value != consentry::protocol::undecided) {
            found.emplace_back(key.substr(prefix.size()), std::move(value));
        }
    }
    return 0;
}

std::string ConsentStore::lastError() const
{
    const std::string withdrawal = receipts.lastError();
    return withdrawal.empty() ? store.lastError() : withdrawal;
}

int ConsentStore::addListener(Listener listener)
{
    std::lock_guard<std::mutex> lock(listenersMutex);
    const int identifier = nextListener++;
    listeners.emplace(identifier, std::move(listener));
    return identifier;
}

void ConsentStore::removeListener(int identifier)
{
    std::lock_guard<std::mutex> lock(listenersMutex);
    listeners.erase(identifier);
}

ConsentStore::Writes ConsentStore::writesOf(const std::string& policyName)
{
    std::lock_guard<std::mutex> lock(writesMutex);
    return writeCounts[policyName];
}

bool ConsentStore::waitForWrite(const std::string& policyName, Writes before, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(writesMutex);
    return written.wait_for(lock, limit, [&] {
        const Writes& now = writeCounts[policyName];
        return now.stored > before.stored || now.failed > before.failed;
    });
}

void ConsentStore::told(const std::string& policyName, const std::optional<std::string>& value)
{
    {
        std::lock_guard<std::mutex> lock(writesMutex);
        ++writeCounts[policyName].stored;
    }
    written.notify_all();
    std::lock_guard<std::mutex> lock(listenersMutex);
    for (const auto& [identifier, listener] : listeners) {
        listener(policyName, value);
    }
}

bool screenConsentRequest(ConfigurationManager& store, const LocalMessage& request, const std::string& shownName,
                          std::string& refusal)
{
    refusal.clear();
    const auto payload = boost::dynamic_pointer_cast<PolicyEntityPayload>(request.getPayload());
    if (!payload) {
        return false;
    }
    std::string value;
    switch (store.getValue(consentry::protocol::policyKey(payload->getPolicyName()), value, 0)) {
        case 0:
            if (value != consentry::protocol::undecided) {
                consentry::postConsentAnswer(request, value);
                return false;
            }
            break;
        case 1:
            break;
        default:
            refusal =
                "the consent request for '" + shownName +
                "' was not put to anyone: its stored decision cannot be read, and a new answer could overwrite it";
    }
    if (refusal.empty() && !hasReadableText(payload->getMessageText())) {
        refusal = "the consent request for '" + shownName +
                  "' was not put to anyone: its consent text is empty or holds nothing readable";
    }
    if (!refusal.empty()) {
        consentry::postConsentAnswer(request, consentry::protocol::undecided);
        return false;
    }
    return true;
}

}  // namespace consentry::widgets
