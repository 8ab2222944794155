// The policy rules on plain values, for the engine's own lookups, which
// apply them on every read and copy nothing to do so. Not installed: the
// public PolicyRules.h answers through these.
#ifndef CONSENTRY_ENGINE_POLICYRULESCORE_H
#define CONSENTRY_ENGINE_POLICYRULESCORE_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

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

const char* expiryOf(const std::string& value, std::int64_t setAtMilliseconds, const std::string& textSha256,
                     const Settings& settings, std::int64_t nowMilliseconds, const std::string& currentTextSha256);

PolicyAnswer answerPolicy(const PolicyFacts& facts, const Settings& settings);

}  // namespace consentry::engine::rules

#endif
