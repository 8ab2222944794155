// When a question is not put to the person: the rules the store applies
// before a component asks. Not installed; ConsentStore holds one.
//  - A standing preference: the person refuses a category of policy once
//    for every application (DO_NOT_TRACK, or their standing.json); it only
//    ever refuses.
//  - An embargo: a policy dismissed too often of late is not asked again
//    until the window passes.
// Neither holds for a request the person made themselves.
#ifndef CONSENTRY_ENGINE_ASKINGRULES_H
#define CONSENTRY_ENGINE_ASKINGRULES_H

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include <QJsonObject>

#include <vector>
#include "Locks.h"
#include "consentry/engine/Status.h"

namespace consentry::engine {

class ConsentReceipts;

class AskingRules {
public:
    // The categories a host may give its policies.
    static const std::vector<std::string>& categories();
    // The ones DO_NOT_TRACK refuses.
    static bool refusedByDoNotTrack(const std::string& category);
    static std::string defaultStandingFile();
    // The standing preferences in `file` as every application reads them:
    // Ok with none when there is no such file; Untrusted (not the person's
    // or root's, writable by group or others) or ReadFailed (unreadable, not
    // a JSON object), saying why, when no application uses it.
    static Status readStandingFile(const std::string& file, QJsonObject& preferences);

    void setCategory(const std::string& policyName, std::string category);
    std::string categoryOf(const std::string& policyName) const;
    void setStandingFile(std::string path);
    void setDismissalLimit(int dismissals, std::chrono::seconds window);

    void markUserInitiated(const std::string& policyName);
    // As a request of `policyName` is screened: true once for each mark.
    // The answer is the host's claim of a person's request until the next
    // screening of the policy (a policy has one request out at a time).
    bool takeUserInitiated(const std::string& policyName);
    bool claimedAsPersonsRequest(const std::string& policyName) const;

    // The category of `policyName` when the person's standing preference
    // refuses it now (DO_NOT_TRACK, or the file), else ""; `why` names the
    // preference. A preference file that cannot be used, or an "Allow" in
    // it, is noted in the log once.
    std::string standingRefusal(const std::string& policyName, std::string& why) const;
    // When `policyName` was dismissed the limit's number of times within
    // the window, as the receipts say: the end of its embargo (milliseconds
    // since 1970), else 0.
    std::int64_t embargoEnd(const std::string& policyName, const ConsentReceipts& receipts,
                            std::int64_t nowMilliseconds) const;

private:
    mutable consentry::common::Mutex mutex;
    std::map<std::string, std::string> categoryByPolicy CONSENTRY_GUARDED_BY(mutex);
    std::string standingFile CONSENTRY_GUARDED_BY(mutex) = defaultStandingFile();
    int dismissalLimit CONSENTRY_GUARDED_BY(mutex) = 3;
    std::chrono::seconds dismissalWindow CONSENTRY_GUARDED_BY(mutex) = std::chrono::hours(24 * 7);
    std::set<std::string> userInitiated CONSENTRY_GUARDED_BY(mutex);
    std::set<std::string> claimed CONSENTRY_GUARDED_BY(mutex);
    mutable std::set<std::string> noted CONSENTRY_GUARDED_BY(mutex);
};

}  // namespace consentry::engine

#endif
