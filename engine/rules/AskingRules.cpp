/*
 * Holds the rules that can keep a consent question from being put to a person: a standing refusal
 * by category, and an embargo after repeated dismissals. Both are worked out afresh on each call,
 * from the environment and a JSON file or from the receipts, so a changed file counts at the next
 * call. One mutex guards the settings, the marks and the lines already logged; settings are copied
 * out under it and the lock is released before files or receipts are read.
 */
#include "AskingRules.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <deque>

#include <QByteArray>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>

#include "ConsentTextFile.h"
#include "Locks.h"
#include "Logger.h"
#include "TrustedPath.h"
#include "consentry/engine/ConsentReceipts.h"

using consentry::common::Mutex;
using consentry::common::MutexLock;

namespace consentry::engine {

const std::vector<std::string>& AskingRules::categories()
{
    static const std::vector<std::string> list{"telemetry", "crash-reports", "personalisation", "marketing", "updates"};
    return list;
}

// "updates" is left out, so DO_NOT_TRACK does not refuse it; a standing preference in the file
// still can.
bool AskingRules::refusedByDoNotTrack(const std::string& category)
{
    return category == "telemetry" || category == "crash-reports" || category == "personalisation" ||
           category == "marketing";
}

// A relative XDG_CONFIG_HOME is passed over in favour of HOME. With no absolute path in either,
// the result is empty, which readStandingFile() takes as having no preferences.
std::string AskingRules::defaultStandingFile()
{
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    if (configHome != nullptr && configHome[0] == '/') {
        return std::string(configHome) + "/consentry/standing.json";
    }
    const char* home = std::getenv("HOME");
    return home != nullptr && home[0] == '/' ? std::string(home) + "/.config/consentry/standing.json" : std::string();
}

// The category is not checked against categories(). An empty one equals none: standingRefusal()
// then refuses nothing.
void AskingRules::setCategory(const std::string& policyName, std::string category)
{
    MutexLock lock(mutex);
    categoryByPolicy[policyName] = std::move(category);
}

std::string AskingRules::categoryOf(const std::string& policyName) const
{
    MutexLock lock(mutex);
    const auto found = categoryByPolicy.find(policyName);
    return found == categoryByPolicy.end() ? std::string() : found->second;
}

void AskingRules::setStandingFile(std::string path)
{
    MutexLock lock(mutex);
    standingFile = std::move(path);
}

void AskingRules::setDismissalLimit(int dismissals, std::chrono::seconds window)
{
    MutexLock lock(mutex);
    // Zero turns the embargo off, and a negative limit counts as zero.
    dismissalLimit = std::max(dismissals, 0);
    dismissalWindow = window;
}

void AskingRules::markUserInitiated(const std::string& policyName)
{
    MutexLock lock(mutex);
    userInitiated.insert(policyName);
}

// Uses up the mark, so one mark serves one request however often it was set. `claimed` keeps the
// outcome of the latest take: after mark, take, take, the first returns true and the second
// returns false and ends the claim.
bool AskingRules::takeUserInitiated(const std::string& policyName)
{
    MutexLock lock(mutex);
    const bool marked = userInitiated.erase(policyName) != 0;
    if (marked) {
        claimed.insert(policyName);
    } else {
        claimed.erase(policyName);
    }
    return marked;
}

bool AskingRules::claimedAsPersonsRequest(const std::string& policyName) const
{
    MutexLock lock(mutex);
    return claimed.count(policyName) != 0;
}

// `preferences` is emptied first, so it holds nothing after a failure. An absent file is no
// failure.
Status AskingRules::readStandingFile(const std::string& file, QJsonObject& preferences)
{
    preferences = QJsonObject();
    struct stat status {};
    if (file.empty() || ::stat(file.c_str(), &status) != 0) {
        return Status();
    }
    // What decides for the person must be theirs.
    const common::PathVerdict verdict = common::judgeFile(file, common::TrustedOwners::PersonOrMachine);
    if (!verdict.problem.empty()) {
        return Status(Status::Code::Untrusted, verdict.problem);
    }
    // Mode 0644 passes; 0664 is refused.
    if ((verdict.mode & (S_IWGRP | S_IWOTH)) != 0) {
        return Status(Status::Code::Untrusted, "it is writable by group or others");
    }
    QByteArray bytes;
    std::string problem;
    if (consentry::readSmallFile(file, consentry::mostTextFileBytes, bytes, problem) !=
        consentry::SmallFileRead::Read) {
        return Status(Status::Code::ReadFailed, "it cannot be read: " + problem);
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return Status(Status::Code::ReadFailed, "it is not a JSON object of categories to \"Deny\"");
    }
    preferences = document.object();
    return Status();
}

// Returns the refused category, or empty when nothing refuses; `why` is set only with a refusal.
// DO_NOT_TRACK is tried first, and the file is not read when it decides.
std::string AskingRules::standingRefusal(const std::string& policyName, std::string& why) const
{
    const std::string category = categoryOf(policyName);
    if (category.empty()) {
        return std::string();
    }
    // DO_NOT_TRACK: any value but none, empty or "0" says no.
    const char* doNotTrack = std::getenv("DO_NOT_TRACK");
    // Only the exact text "0" switches it off: "false" still refuses.
    if (doNotTrack != nullptr && doNotTrack[0] != '\0' && std::string(doNotTrack) != "0" &&
        refusedByDoNotTrack(category)) {
        why = "DO_NOT_TRACK";
        return category;
    }
    std::string file;
    {
        MutexLock lock(mutex);
        file = standingFile;
    }
    // Logs each distinct line once per object. It takes the mutex itself, so it must be called
    // with the lock released.
    const auto note = [&](const std::string& line) {
        MutexLock lock(mutex);
        if (noted.insert(line).second) {
            Logger::getDefaultInstance()->logError("consentry: " + line);
        }
    };
    QJsonObject preferences;
    if (const Status read = readStandingFile(file, preferences); !read.ok()) {
        note("your standing preferences " + file + " are not used: " + read.message());
        return std::string();
    }
    const QJsonValue value = preferences.value(QString::fromStdString(category));
    // The match is exact: "deny", "Allow" or true refuse nothing and are noted below, while an
    // absent category passes silently.
    if (value.toString() == "Deny") {
        why = "your standing preference (" + file + ")";
        return category;
    }
    if (!value.isUndefined()) {
        note("your standing preference for " + category + " in " + file +
             " is ignored: a standing preference only refuses (\"Deny\")");
    }
    return std::string();
}

// Returns when the embargo ends, in milliseconds, or 0 when none is in force. With limit 2, window
// 1000 and dismissals at 100, 500 and 900, the last two are kept and the end is 500 + 1000 = 1500;
// from 1500 on the result is 0.
std::int64_t AskingRules::embargoEnd(const std::string& policyName, const ConsentReceipts& receipts,
                                     std::int64_t nowMilliseconds) const
{
    int limit = 0;
    std::int64_t window = 0;
    {
        MutexLock lock(mutex);
        limit = dismissalLimit;
        window = std::chrono::duration_cast<std::chrono::milliseconds>(dismissalWindow).count();
    }
    if (limit == 0) {
        return 0;
    }
    // The newest dismissals, up to the limit, since the policy was last
    // decided or withdrawn: a decision ends what the dismissals said.
    std::deque<std::int64_t> dismissed;
    // Dropping from the front keeps the newest only if receipts come oldest first.
    receipts.eachReceipt(policyName, [&](const ConsentReceipt& receipt) {
        if (receipt.event == events::dismissed) {
            // A dismissal whose time cannot be read is not counted.
            if (const std::optional<std::int64_t> time = recordTimeMillisecondsOf(receipt.time)) {
                dismissed.push_back(*time);
                if (static_cast<int>(dismissed.size()) > limit) {
                    dismissed.pop_front();
                }
            }
        } else if (receipt.event != events::expired && receipt.event != events::notApplied) {
            // Expired and not-applied receipts leave the count alone; any other event restarts it,
            // so two dismissals, an answer and a dismissal count as one.
            dismissed.clear();
        }
        return true;
    });
    if (static_cast<int>(dismissed.size()) < limit) {
        return 0;
    }
    // A clock set back past a dismissal does not lengthen the embargo.
    const std::int64_t end = std::min(dismissed.front(), nowMilliseconds) + window;
    return end > nowMilliseconds ? end : 0;
}

}  // namespace consentry::engine
