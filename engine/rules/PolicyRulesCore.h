// The policy rules on plain values, for the engine's own lookups, which
// apply them on every read and copy nothing to do so. Not installed: the
// public PolicyRules.h answers through these.
#ifndef CONSENTRY_ENGINE_POLICYRULESCORE_H
#define CONSENTRY_ENGINE_POLICYRULESCORE_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "ConsentProtocol.h"
#include "consentry/engine/ConsentReceipt.h"
#include "consentry/engine/PolicyRules.h"

namespace consentry::engine::rules {

// What PolicySettings holds, as the engine keeps it.
struct Settings {
    bool offerOnce = false;
    std::optional<std::chrono::seconds> validity;
    bool reconsentOnChange = false;
};

Settings settingsOf(const PolicySettings& settings);
PolicySettings policySettingsOf(const Settings& settings);

// Inline: the engine's read path applies it on every read of a policy with
// a validity.
inline const char* expiryOf(const std::string& value, std::int64_t setAtMilliseconds, const std::string& textSha256,
                            const Settings& settings, std::int64_t nowMilliseconds,
                            const std::string& currentTextSha256)
{
    if (value == consentry::protocol::undecided) {
        return nullptr;
    }
    // A decision from the future has no age to measure: under a validity it
    // is asked again, rather than valid for as long as the clock is behind.
    if (settings.validity && setAtMilliseconds != 0 &&
        setAtMilliseconds > nowMilliseconds + futureToleranceMilliseconds) {
        return expiries::futureDated;
    }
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

PolicyAnswer answerPolicy(const PolicyFacts& facts, const Settings& settings);

}  // namespace consentry::engine::rules

#endif
