// The policy rules: what a policy reads as, given what the host decides
// beyond the person's decisions (an administrator's value, a grant for this
// time, a validity, re-consent on a changed text) and the decision stored.
// Pure functions of their arguments, so that every rule is seen in one
// place; ConsentStore applies them on every read.
#ifndef CONSENTRY_ENGINE_POLICYRULES_H
#define CONSENTRY_ENGINE_POLICYRULES_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "consentry/engine/DecisionStore.h"
#include "consentry/engine/EngineExport.h"

namespace consentry::engine {

// What the host decides for a policy, beyond its choices. A value; kept
// behind a pointer, so that a setting added later changes nothing of its
// size. None of them is set unless set:
//   PolicySettings().setOfferOnce().setValidity(std::chrono::hours(24 * 365))
class CONSENTRY_ENGINE_EXPORT PolicySettings {
public:
    PolicySettings();
    PolicySettings(const PolicySettings& other);
    PolicySettings& operator=(const PolicySettings& other);
    ~PolicySettings();

    // "Allow this time" is offered next to the choices (onceChoice).
    bool offerOnce() const;
    PolicySettings& setOfferOnce(bool offer = true);
    // A decision older than this reads as undecided, so the person is
    // asked again; an "expired" receipt records it once.
    std::optional<std::chrono::seconds> validity() const;
    PolicySettings& setValidity(std::optional<std::chrono::seconds> validity);
    // A decision given on a consent text other than the policy's current
    // one reads as undecided, with an "expired" receipt.
    bool reconsentOnChange() const;
    PolicySettings& setReconsentOnChange(bool reconsent = true);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

// Where a policy's value comes from.
enum class PolicySource {
    Undecided,      // nobody decided (or the decision expired)
    Person,         // the person's stored decision
    Administrator,  // a managed policy: the person's decision, if any, waits underneath
    ThisTime,       // a grant for this time only, in this process
};

// What is known of a policy at one moment. The pointers are the caller's,
// null for what is not there, and must outlive the call: the rules copy
// nothing, since every lookup applies them.
struct PolicyFacts {
    const std::string* managed = nullptr;     // the administrator's value
    bool grantInForce = false;                // a grant for this time that has not ended
    const std::string* grantValue = nullptr;  // what that grant answers (the host's "allow" value)
    const StoredValue* stored = nullptr;      // the person's stored decision; null when not held
    std::int64_t nowMilliseconds = 0;         // the wall clock (ms since 1970, UTC)
    // The SHA-256 of the policy's consent text as it reads now (null or ""
    // when it cannot be read: a text that cannot be read has not changed).
    const std::string* currentTextSha256 = nullptr;
};

struct PolicyAnswer {
    PolicySource source = PolicySource::Undecided;
    // The value in force, one of the facts' own; null when undecided
    // ("Prompt").
    const std::string* value = nullptr;
    // When the stored decision no longer holds: why (see expiries).
    const char* expiredBecause = nullptr;
};

// How far in the future a decision's or a receipt's time may lie before it
// is suspect: clocks of one machine's processes agree far better than this,
// and a clock set right by NTP moves by less.
inline constexpr std::int64_t futureToleranceMilliseconds = 5 * 60 * 1000;

// Why the decision `value`, written at `setAtMilliseconds` (0: unknown) on
// the consent text `textSha256`, no longer holds under `settings` at
// `nowMilliseconds` (expiries::validity, expiries::futureDated when a
// validity is set and it is dated more than futureToleranceMilliseconds
// ahead, or expiries::textChanged), or null while it holds. A dismissal
// ("Prompt") and a decision of unknown age never expire by age.
CONSENTRY_ENGINE_EXPORT const char* expiryOf(const std::string& value, std::int64_t setAtMilliseconds,
                                             const std::string& textSha256, const PolicySettings& settings,
                                             std::int64_t nowMilliseconds, const std::string& currentTextSha256);

// The administrator's value first; then a grant for this time; then the
// stored decision, unless it is a dismissal or it expired; else undecided.
CONSENTRY_ENGINE_EXPORT PolicyAnswer answerPolicy(const PolicyFacts& facts, const PolicySettings& settings);

// Whether `name` may name a policy: one spelling for each policy, and none
// that leaves the message folder. Not empty, no NUL, no "/" at either end,
// no "//", no "." or ".." part ("a/b" is one policy, "a/./b" and "a/../b"
// are refused rather than read as another).
CONSENTRY_ENGINE_EXPORT bool isPolicyName(const std::string& name);

// The host's policy settings, kept with its decisions: a ConsentStore writes
// them under keptSettingsKey beside the first decision it stores (and again
// when they changed), so that the person's tools read a decision's expiry as
// the application reads it. A store without them (an older host's) is
// shown "as stored".
inline constexpr const char* keptSettingsKey = "Host/PolicySettings";
class CONSENTRY_ENGINE_EXPORT KeptPolicySettings {
public:
    KeptPolicySettings();
    KeptPolicySettings(const KeptPolicySettings& other);
    KeptPolicySettings& operator=(const KeptPolicySettings& other);
    ~KeptPolicySettings();

    // The record of `defaults` and each policy's own (a small JSON object).
    static std::string record(const PolicySettings& defaults,
                              const std::vector<std::pair<std::string, PolicySettings>>& policies);
    // Reads what a record says; false, with none of it, for what is no record.
    static bool read(const std::string& record, KeptPolicySettings& kept);
    // Reads the record `store` keeps; false, with none of it, when it keeps
    // none that can be read (the view then says "as stored").
    static bool readFrom(DecisionStore& store, KeptPolicySettings& kept);
    // The settings `policyName` is read with.
    PolicySettings of(const std::string& policyName) const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

}  // namespace consentry::engine

#endif
