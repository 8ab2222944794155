#include "consentry/engine/PolicyRules.h"

#include "ConsentProtocol.h"
#include "consentry/engine/ConsentReceipt.h"

namespace consentry::engine {

const char* expiryOf(const StoredValue& decision, const PolicySettings& settings, std::int64_t nowMilliseconds,
                     const std::string& currentTextSha256)
{
    if (decision.value == consentry::protocol::undecided) {
        return nullptr;
    }
    if (settings.validity && decision.setAtMilliseconds != 0 &&
        nowMilliseconds > decision.setAtMilliseconds +
                              std::chrono::duration_cast<std::chrono::milliseconds>(*settings.validity).count()) {
        return expiries::validity;
    }
    if (settings.reconsentOnChange && !decision.textSha256.empty() && !currentTextSha256.empty() &&
        currentTextSha256 != decision.textSha256) {
        return expiries::textChanged;
    }
    return nullptr;
}

PolicyAnswer answerPolicy(const PolicyFacts& facts, const PolicySettings& settings)
{
    PolicyAnswer answer;
    answer.value = consentry::protocol::undecided;
    if (facts.managed) {
        answer.source = PolicySource::Administrator;
        answer.value = *facts.managed;
        return answer;
    }
    if (facts.grantInForce) {
        answer.source = PolicySource::ThisTime;
        answer.value = facts.grantValue;
        return answer;
    }
    if (!facts.stored || facts.stored->value == consentry::protocol::undecided) {
        return answer;
    }
    answer.expiredBecause = expiryOf(*facts.stored, settings, facts.nowMilliseconds, facts.currentTextSha256);
    if (answer.expiredBecause == nullptr) {
        answer.source = PolicySource::Person;
        answer.value = facts.stored->value;
    }
    return answer;
}

}  // namespace consentry::engine
