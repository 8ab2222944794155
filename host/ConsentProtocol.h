// The consent protocol: the addresses, message types, keys and the one value
// that the service and every component that talks to it agree on. The
// service, the host kits, the stores and the user-interface components all
// spell them from here.
#ifndef CONSENTRY_HOST_CONSENTPROTOCOL_H
#define CONSENTRY_HOST_CONSENTPROTOCOL_H

#include <optional>
#include <string>

namespace consentry::protocol {

// Where consent requests go: the user-interface component's event address.
inline constexpr const char* userInterfaceTopic = "event://Client/Component/UIManager";
// The service's own address: sender of its requests, target of the answers.
inline constexpr const char* serviceTopic = "target://Client/Component/Consentry";
// The pattern under which the service subscribes.
inline constexpr const char* servicePattern = "target://Client/Component/Consentry/*";

inline constexpr const char* consentRequest = "GetPolicyConsent";
inline constexpr const char* consentResponse = "PolicyConsentResponse";

// Where the host that keeps the decisions announces each change of one, made
// in this process or in another: a "PolicyDecisionChanged" carrying the
// policy and its new value ("Prompt" once the decision is removed).
inline constexpr const char* decisionsTopic = "event://Client/Component/Consentry/Decisions";
inline constexpr const char* decisionChanged = "PolicyDecisionChanged";

// The value of a policy nobody has decided.
inline constexpr const char* undecided = "Prompt";

// Configuration keys: a policy's decision is "Policies/<name>"; the service
// finds the consent texts through the other two.
inline constexpr const char* policyKeyPrefix = "Policies/";
inline constexpr const char* dataPathKey = "Directories/DataPath";
inline constexpr const char* languageKey = "Locale/Language";

inline std::string policyKey(const std::string& policyName)
{
    return policyKeyPrefix + policyName;
}

// The policy a decision's key names; none for a key that is no decision's.
inline std::optional<std::string> policyOfKey(const std::string& key)
{
    const std::string prefix = policyKeyPrefix;
    if (key.compare(0, prefix.size(), prefix) != 0) {
        return std::nullopt;
    }
    return key.substr(prefix.size());
}

}  // namespace consentry::protocol

#endif
