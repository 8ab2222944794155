// ConsentAsking: when a ConsentStore lets a component ask the person, beyond
// what is decided, reached through ConsentStore::asking() as long as the
// store lives: what each policy is about and the person's standing
// preferences by category, the embargo after dismissals, and the person's
// own requests. Any function may be called from any thread.
#ifndef CONSENTRY_ENGINE_CONSENTASKING_H
#define CONSENTRY_ENGINE_CONSENTASKING_H

#include <chrono>
#include <string>
#include <vector>

#include "LocalMessage.h"
#include "consentry/engine/ConsentStore.h"
#include "consentry/engine/EngineExport.h"
#include "consentry/engine/Status.h"

namespace consentry::engine {

class CONSENTRY_ENGINE_EXPORT ConsentAsking {
public:
    ~ConsentAsking();
    ConsentAsking(const ConsentAsking&) = delete;
    ConsentAsking& operator=(const ConsentAsking&) = delete;

    // What a policy is about, as its host says (one of policyCategories():
    // telemetry, crash-reports, personalisation, marketing, updates): the
    // person's standing preferences refuse by category, for every
    // application at once.
    static const std::vector<std::string>& policyCategories();
    void setPolicyCategory(const std::string& policyName, std::string category);
    std::string policyCategory(const std::string& policyName) const;
    // The person's standing preferences: a JSON object of categories to
    // "Deny" ($XDG_CONFIG_HOME/consentry/standing.json unless set; "" for
    // none), which must be theirs. A standing preference only refuses: an
    // "Allow" in it is ignored, with a note. DO_NOT_TRACK set to anything
    // but "" or "0" refuses telemetry, crash-reports, personalisation and
    // marketing as well.
    void setStandingPreferencesFile(std::string path);
    // $XDG_CONFIG_HOME/consentry/standing.json ("" when neither
    // XDG_CONFIG_HOME nor HOME is an absolute path).
    static std::string defaultStandingPreferencesFile();
    // The categories the standing preferences in `file` refuse, read exactly
    // as every application reads them, for a view of them: Ok (and none) when
    // there is no such file; Untrusted (not the person's or root's, writable
    // by group or others) or ReadFailed (unreadable, not a JSON object),
    // saying why, when no application uses the file.
    static Status standingRefusals(const std::string& file, std::vector<std::string>& categories);
    // A policy dismissed this many times within `window` is not asked again
    // until the window has passed since the first of them (3 within 7 days
    // unless set; 0: always asked). A decision or withdrawal starts the
    // count again.
    void setDismissalLimit(int dismissals, std::chrono::seconds window);
    // The next request of `policyName` is the person's own doing (a button
    // they pressed): it is asked whatever was dismissed and whatever their
    // standing preference says, and a decision that their standing
    // preference made is withdrawn first (with its receipt), so that they
    // decide.
    Status markUserInitiated(const std::string& policyName);
    // Before a component asks the person: Ok when it may; Answered when
    // `request` was answered without a question, the message saying how. A
    // policy of a category the person's standing preference refuses is
    // answered with the first of `choices` that counts as refused, once,
    // with a "refused" receipt whose actor is the standing preference (and
    // stored as any answer is); a policy under a dismissal embargo is
    // answered "Prompt", counted (suppressedRequests()), with no receipt.
    Status mayAsk(const LocalMessage& request, const std::string& policyName, const std::vector<std::string>& choices);
    // How many requests of `policyName` the embargo answered without asking.
    int suppressedRequests(const std::string& policyName);
    // Where that count is kept in the store: "Suppressed/" and the name, so
    // that a tool reading a store without a ConsentStore can show it.
    static std::string suppressedRequestsKey(const std::string& policyName);

private:
    friend class ConsentStore;
    CONSENTRY_ENGINE_NO_EXPORT explicit ConsentAsking(ConsentStore::Private& store);

    ConsentStore::Private* const d;
};

}  // namespace consentry::engine

#endif
