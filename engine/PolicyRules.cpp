/*
 * Decides which answer to a policy counts now: an administrator's value first, then a grant in
 * force, then the stored answer unless it has expired. The order of the tests in answerPolicy is
 * that precedence, and expiryOf is applied to the stored answer alone. The value returned points
 * into the caller's facts, which must outlive it.
 */
#include "consentry/engine/PolicyRules.h"

#include "ConsentProtocol.h"
#include "consentry/engine/ConsentReceipt.h"

namespace consentry::engine {

const char* expiryOf(const std::string& value, std::int64_t setAtMilliseconds, const std::string& textSha256,
                     const PolicySettings& settings, std::int64_t nowMilliseconds, const std::string& currentTextSha256)
{
    if (value == consentry::protocol::undecided) {
        return nullptr;
    }
    // A set time of 0 never expires by age. With a validity of one day, an answer set at 1000 ms
    // still holds at 86401000 and has expired at 86401001.
    if (settings.validity && setAtMilliseconds != 0 &&
        nowMilliseconds >
            setAtMilliseconds + std::chrono::duration_cast<std::chrono::milliseconds>(*settings.validity).count()) {
        return expiries::validity;
    }
    if (settings.reconsentOnChange && !textSha256.empty() && !currentTextSha256.empty() &&
        currentTextSha256 != textSha256) {
        return expiries::textChanged;
    }
    return nullptr;
}

PolicyAnswer answerPolicy(const PolicyFacts& facts, const PolicySettings& settings)
{
    PolicyAnswer answer;
    if (facts.managed != nullptr) {
        answer.source = PolicySource::Administrator;
        answer.value = facts.managed;
        return answer;
    }
    if (facts.grantInForce && facts.grantValue != nullptr) {
        answer.source = PolicySource::ThisTime;
        answer.value = facts.grantValue;
        return answer;
    }
    const StoredValue* stored = facts.stored;
    if (stored == nullptr || stored->value == consentry::protocol::undecided) {
        return answer;
    }
    // Stands in for a missing current hash; expiryOf finds no change of text when either hash is
    // empty.
    static const std::string unreadable;
    answer.expiredBecause =
        expiryOf(stored->value, stored->setAtMilliseconds, stored->textSha256, settings, facts.nowMilliseconds,
                 facts.currentTextSha256 != nullptr ? *facts.currentTextSha256 : unreadable);
    if (answer.expiredBecause == nullptr) {
        answer.source = PolicySource::Person;
        answer.value = &stored->value;
    }
    return answer;
}

}  // namespace consentry::engine
