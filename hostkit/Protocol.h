// The consent protocol's addresses and message types, for host components
// that speak it (user-interface components, test doubles). The service
// itself spells them out where it uses them.
#ifndef CONSENTRY_HOSTKIT_PROTOCOL_H
#define CONSENTRY_HOSTKIT_PROTOCOL_H

namespace hostkit::protocol {

// Where consent requests go: the user-interface component's event address.
inline constexpr const char* userInterfaceTopic = "event://Client/Component/UIManager";
// The service's own address: sender of its requests, target of the answers.
inline constexpr const char* serviceTopic = "target://Client/Component/Consentry";
// The pattern under which the service subscribes.
inline constexpr const char* servicePattern = "target://Client/Component/Consentry/*";

inline constexpr const char* consentRequest = "GetPolicyConsent";
inline constexpr const char* consentResponse = "PolicyConsentResponse";

// The value of a policy nobody has decided.
inline constexpr const char* undecided = "Prompt";

}  // namespace hostkit::protocol

#endif
