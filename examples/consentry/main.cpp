// consentry: the person's one place for every application's decisions.
//   consentry apps                   the applications with decisions here
//   consentry list [APP]             every decision, with its application,
//                                    value, source and date
//   consentry withdraw APP POLICY    withdraws one (a "withdrawn" receipt in
//                                    APP's store; a running APP hears it)
//   consentry reset APP              withdraws all of APP's decisions, in one
//                                    transaction
//   consentry history APP [POLICY]   APP's receipts, oldest first
//   consentry uses APP [POLICY]      what APP did under each consent
// --json gives one JSON object a line; --texts (history) adds the consent
// text each receipt kept. The applications are those of the per-user list
// (ApplicationRegistry) that SDK hosts keep. Exit 0 done, 1 not (nothing
// to withdraw, a store that cannot be used), 2 a usage error.
#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>

#include "ConsentProtocol.h"
#include "VerifyProof.h"
#include "consentry/engine/ApplicationRegistry.h"
#include "consentry/engine/ConsentReceipts.h"
#include "consentry/engine/ManagedPolicies.h"
#include "consentry/engine/PolicyRules.h"
#include "consentry/engine/ReceiptExport.h"
#include "consentry/engine/TerminalText.h"
#include "consentry/sqlitestore/SqliteConfigurationManager.h"

namespace {

using consentry::engine::ApplicationRegistry;
using consentry::engine::jsonBytes;
using consentry::engine::RegisteredApplication;
using consentry::engine::Status;
using consentry::sqlitestore::SqliteConfigurationManager;

constexpr int Done = 0;
constexpr int NotDone = 1;
constexpr int UsageError = 2;

// Goes to standard output when --help asks for it, and to standard error, with exit code 2, when
// the arguments do not fit. That keeps it out of the data a script reads.
const char* const usage =
    "usage: consentry [--json] apps\n"
    "       consentry [--json] list [APP]\n"
    "       consentry withdraw APP POLICY\n"
    "       consentry reset APP\n"
    "       consentry [--json] history APP [POLICY] [--texts]\n"
    "       consentry [--json] uses APP [POLICY]\n"
    "       consentry verify-proof FILE --key KEY [--witness KEY]...\n"
    "  apps       the applications that keep decisions on this account\n"
    "  list       every decision: application, policy, value, source, date\n"
    "  withdraw   withdraw one decision (APP asks again next time)\n"
    "  reset      withdraw every decision of APP at once\n"
    "  history    APP's consent receipts, oldest first (--texts: with the\n"
    "             consent text each one kept)\n"
    "  uses       what APP did under each consent, oldest first: what it\n"
    "             sent, where, and which consent allowed it\n"
    "  verify-proof  check, with no store, a proof that a receipt is in an\n"
    "             application's log (history --prove), signed with its KEY and\n"
    "             cosigned by each witness named\n"
    "  --json     one JSON object per line, for scripts\n";

// The method a receipt names for a change made here.
constexpr const char* method = "consentry";

// Ids, policy names, values and messages come from stores and the registry, so the plain output
// passes them through terminalSafe before a terminal gets them. JSON lines go through jsonBytes or
// the engine's own writers instead.
std::string shown(const std::string& bytes)
{
    return consentry::engine::terminalSafe(bytes, consentry::engine::TerminalText::Field);
}

// Zero or less means that no time is known and gives an empty string, as for an administrator's
// value, whose decidedAt is 0; without the test it would print as a date in 1970. Other times are
// written in UTC to the second: 1500 gives 1970-01-01T00:00:01Z.
std::string isoTime(std::int64_t milliseconds)
{
    if (milliseconds <= 0) {
        return std::string();
    }
    return QDateTime::fromMSecsSinceEpoch(milliseconds, Qt::UTC).toString(Qt::ISODate).toStdString();
}

// Hands back NotDone so that a command can end with "return fail(...)". readDecisions drops that
// result and returns false; apps and list then set their own exit code and go on.
int fail(const std::string& why)
{
    std::cerr << "consentry: " << shown(why) << std::endl;
    return NotDone;
}

// Options are taken out wherever they stand, so words[0] is the command, words[1] APP and words[2]
// POLICY: "history app --texts p" leaves history, app, p.
struct Arguments {
    bool json = false;
    bool texts = false;
    std::vector<std::string> words;  // the command and its operands
};

// An application's store, opened for `access`; null with `why` set.
std::unique_ptr<SqliteConfigurationManager> openStore(const RegisteredApplication& application,
                                                      SqliteConfigurationManager::Access access, std::string& why)
{
    Status status;
    // open answers twice, by its pointer and by status, and both have to be read: no store is one
    // failure, a store with a status that is not ok is another. In the second case the local
    // unique_ptr destroys the manager on the way out, so a caller that gets a pointer needs no
    // further look at the status.
    auto store = SqliteConfigurationManager::open(application.store(), access, status);
    if (!store) {
        why = application.id() + ": " + status.message();
    } else if (!status.ok()) {
        // A store another user could have written decides nothing here.
        why = application.id() + ": " + status.message();
        return nullptr;
    }
    return store;
}

// One application's decisions: what it stores of the person's, and what
// the machine's administrator sets for it.
struct Decision {
    // decisionsOf fills these fields by position, so a new field or another order means changing
    // its three push_back calls as well. policy, value and source are all strings, and a swap
    // among them would still compile.
    std::string policy;
    std::string value;
    std::string source;  // "person" or "administrator"
    // Milliseconds since the epoch; 0 for an administrator's value, which comes with no time.
    std::int64_t decidedAt = 0;
    // The person's decision as its application reads it: why it no longer
    // holds (see expiries; empty while it does), and whether the store
    // keeps no settings of the application's to tell (shown as stored).
    std::string expired;
    bool asStored = false;
};

// Merges two sources into one list in which the administrator's value wins. With A and B set by
// the administrator and B and C decided by the person, the walk yields B as the administrator's
// and C as the person's, and the loop after it adds A. If the walk fails, the list may hold just a
// part, so the returned status says whether it can be used.
Status decisionsOf(SqliteConfigurationManager& store, const consentry::engine::ManagedPolicies& managed,
                   std::vector<Decision>& found)
{
    const std::string prefix = consentry::protocol::policyKeyPrefix;
    // A copy to strike names from: what is left after the walk is what the administrator set on
    // policies that have no key in this store.
    std::map<std::string, std::string> administered = managed.values();
    found.clear();
    // The application's validity and re-consent settings, as it keeps them
    // with its decisions; its texts are not read here, so a changed text is
    // not told.
    consentry::engine::KeptPolicySettings kept;
    const bool known = consentry::engine::KeptPolicySettings::readFrom(store, kept);
    // Taken once, so that the whole walk is judged against the same moment.
    const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
    Status walked = store.walkPrefix(prefix, [&](const std::string& key, const consentry::engine::StoredValue& stored) {
        // The dereference relies on walkPrefix handing over keys that begin with the prefix, for
        // which policyOfKey yields a name.
        const std::string policy = *consentry::protocol::policyOfKey(key);
        const auto held = administered.find(policy);
        if (held != administered.end()) {
            found.push_back({policy, held->second, "administrator", 0, std::string(), false});
            // Struck off so that the loop after the walk does not list the policy a second time.
            // Whatever the person had stored under it is not reported.
            administered.erase(held);
        } else if (stored.value != consentry::protocol::undecided) {
            // A stored "Prompt" (a dismissed question) is no decision.
            const char* expiry = consentry::engine::expiryOf(stored.value, stored.setAtMilliseconds, stored.textSha256,
                                                             kept.of(policy), now, std::string());
            found.push_back(
                {policy, stored.value, "person", stored.setAtMilliseconds, expiry != nullptr ? expiry : "", !known});
        }
        return true;
    });
    // The administrator may set a policy on which the application has stored nothing; the walk
    // cannot meet it, so it is added here.
    for (const auto& [policy, value] : administered) {
        found.push_back({policy, value, "administrator", 0, std::string(), false});
    }
    // The administrator's leftovers were appended after the walked keys, so the final order is
    // made here. It compares bytes, so "Zoom" comes before "audio".
    std::sort(found.begin(), found.end(),
              [](const Decision& left, const Decision& right) { return left.policy < right.policy; });
    return walked;
}

// The decisions `application` keeps; false, said on standard error, when
// its store cannot be read.
bool readDecisions(const RegisteredApplication& application, const consentry::engine::ManagedPolicies& managed,
                   std::vector<Decision>& decisions)
{
    std::string why;
    // Lives until this function returns, so the store is let go before the caller prints: a slow
    // reader of the output does not hold it open.
    const auto store = openStore(application, SqliteConfigurationManager::Access::ReadOnly, why);
    if (!store || !decisionsOf(*store, managed, decisions).ok()) {
        // An empty why means that the store opened and the walk failed; otherwise openStore has
        // already put the id and the reason in it.
        fail(why.empty() ? application.id() + ": its store cannot be read" : why);
        return false;
    }
    return true;
}

// A store that cannot be read does not stop the others: its reason goes to standard error, the
// rest still get their lines, and the exit code is 1. Three applications with the second
// unreadable give two lines and 1.
int apps(const Arguments& arguments, const std::vector<RegisteredApplication>& applications)
{
    const consentry::engine::ManagedPolicies managed(consentry::engine::ManagedPolicies::systemFolder(),
                                                     consentry::engine::ManagedPolicies::Folder::System);
    int status = Done;
    for (const RegisteredApplication& application : applications) {
        std::vector<Decision> decisions;
        if (!readDecisions(application, managed, decisions)) {
            status = NotDone;
            continue;
        }
        // What the application reads: an expired decision is none.
        const auto inForce = std::count_if(decisions.begin(), decisions.end(),
                                           [](const Decision& decision) { return decision.expired.empty(); });
        if (arguments.json) {
            // The compact form holds no line breaks, so the newline added after it makes one
            // object a line. QJsonObject keeps its keys sorted, so they come out as decisions, id,
            // name, store, whatever order they are written in here.
            std::cout << QJsonDocument(QJsonObject{{"id", jsonBytes(application.id())},
                                                   {"name", jsonBytes(application.name())},
                                                   {"store", jsonBytes(application.store())},
                                                   {"decisions", static_cast<int>(inForce)}})
                             .toJson(QJsonDocument::Compact)
                             .toStdString()
                      << "\n";
        } else {
            std::cout << shown(application.id()) << ": " << inForce << " decision(s), in " << shown(application.store())
                      << "\n";
        }
    }
    // With --json, nothing found means no output at all, so a script never has to tell a sentence
    // from an object. The other commands with a JSON form do the same.
    if (applications.empty() && !arguments.json) {
        std::cout << "(no application keeps decisions on this account)\n";
    }
    return status;
}

// Serves both forms of the command: main passes all the registered applications, or a vector
// holding the one named. `any` spans the whole loop, so "(no decisions)" speaks for the whole
// output and not for one application.
int list(const Arguments& arguments, const std::vector<RegisteredApplication>& applications)
{
    const consentry::engine::ManagedPolicies managed(consentry::engine::ManagedPolicies::systemFolder(),
                                                     consentry::engine::ManagedPolicies::Folder::System);
    int status = Done;
    bool any = false;
    for (const RegisteredApplication& application : applications) {
        std::vector<Decision> decisions;
        if (!readDecisions(application, managed, decisions)) {
            status = NotDone;
            continue;
        }
        for (const Decision& decision : decisions) {
            any = true;
            if (arguments.json) {
                QJsonObject line{{"application", jsonBytes(application.id())},
                                 {"policy", jsonBytes(decision.policy)},
                                 {"value", jsonBytes(decision.value)},
                                 {"source", jsonBytes(decision.source)},
                                 {"decidedAt", QString::fromStdString(isoTime(decision.decidedAt))}};
                // Both extra keys are left out when they do not apply, so a script tests whether
                // the key is there. An object may carry both, while the plain line below then
                // names just the expiry.
                if (!decision.expired.empty()) {
                    line.insert("expired", QString::fromStdString(decision.expired));
                }
                if (decision.asStored) {
                    line.insert("asStored", true);
                }
                std::cout << QJsonDocument(line).toJson(QJsonDocument::Compact).toStdString() << "\n";
                continue;
            }
            // The order of the tests matters: the administrator's entries come first because they
            // have no date to print, and an expiry goes ahead of the as-stored mark when both are
            // set.
            std::cout << shown(application.id()) << " " << shown(decision.policy) << ": " << shown(decision.value)
                      << (decision.source == "administrator" ? " (set by your administrator)"
                          : !decision.expired.empty() ? " (yours, " + isoTime(decision.decidedAt) + ", expired (" +
                                                            decision.expired + "): the application asks again)"
                          : decision.asStored ? " (yours, " + isoTime(decision.decidedAt) + ", as stored)"
                                              : " (yours, " + isoTime(decision.decidedAt) + ")")
                      << "\n";
        }
    }
    if (!any && !arguments.json) {
        std::cout << "(no decisions)\n";
    }
    return status;
}

// Does the work of both withdraw and reset: an empty `policies` means everything the person
// decided, otherwise the names given. The walk just gathers names, and the withdrawing starts once
// it has ended, so the store is not changed in the middle of its own walk.
int withdraw(const RegisteredApplication& application, const std::vector<std::string>& policies)
{
    std::string why;
    const auto store = openStore(application, SqliteConfigurationManager::Access::ReadWrite, why);
    if (!store) {
        return fail(why);
    }
    // Only the person's own stored decisions: an administrator's value is
    // not theirs to withdraw, and a dismissed question decided nothing.
    std::vector<std::string> decided;
    const std::string prefix = consentry::protocol::policyKeyPrefix;
    const Status read =
        store->walkPrefix(prefix, [&](const std::string& key, const consentry::engine::StoredValue& stored) {
            const std::string policy = *consentry::protocol::policyOfKey(key);
            // Expiry is not looked at, so a decision that list shows as expired is withdrawn too.
            if (stored.value != consentry::protocol::undecided &&
                (policies.empty() || std::find(policies.begin(), policies.end(), policy) != policies.end())) {
                decided.push_back(policy);
            }
            return true;
        });
    if (!read.ok()) {
        return fail(application.id() + ": " + read.message());
    }
    // Finding nothing ends with exit code 1 before a receipt is written. front() is reached only
    // when a policy was named, so the vector is not empty there.
    if (decided.empty()) {
        return fail(policies.empty() ? application.id() + " keeps no decision of yours"
                                     : application.id() + " keeps no decision of yours on " + policies.front());
    }
    // CONSENTRY_COMMAND_VERSION has to be a string literal, since it is joined to the text before
    // it at compile time.
    consentry::engine::ConsentReceipts receipts(store->ledger(), application.id(),
                                                "consentry " CONSENTRY_COMMAND_VERSION);
    // A slice at a time, each withdrawal with its receipt: the application
    // and other readers get the store between slices, instead of waiting
    // (past their limit, at a million decisions) for one long transaction.
    std::size_t done = 0;
    const Status withdrawn =
        consentry::engine::withdrawInSlices(receipts, decided, method, [&](const std::vector<std::string>& slice) {
            for (const std::string& policy : slice) {
                std::cout << shown(application.id()) << " " << shown(policy) << ": withdrawn\n";
            }
            // Kept for the message below. If 200 of 500 were reported and the next slice fails,
            // the message says "200 of its 500" and the exit code is 1; the person can run the
            // command again for what is still decided.
            done += slice.size();
            return true;
        });
    if (!withdrawn.ok()) {
        return fail(application.id() + ": " + withdrawn.message() +
                    (done == 0 ? std::string("; nothing was withdrawn")
                               : "; " + std::to_string(done) + " of its " + std::to_string(decided.size()) +
                                     " decisions were withdrawn, the rest were not"));
    }
    return Done;
}

// Prints while it walks, so a failure part way leaves the receipts already printed, and standard
// error and the exit code tell of it. main passes an empty `policy` when none was named, which
// asks for the receipts of all policies.
int history(const Arguments& arguments, const RegisteredApplication& application, const std::string& policy)
{
    std::string why;
    const auto store = openStore(application, SqliteConfigurationManager::Access::ReadOnly, why);
    if (!store) {
        return fail(why);
    }
    consentry::engine::ConsentReceipts receipts(store->ledger(), application.id(),
                                                "consentry " CONSENTRY_COMMAND_VERSION);
    std::string line;
    bool any = false;
    const Status read = receipts.eachReceipt(policy, [&](const consentry::engine::ConsentReceipt& receipt) {
        any = true;
        if (arguments.json) {
            consentry::engine::writeReceiptJson(line, receipt);
            std::cout << line << "\n";
            return true;
        }
        // An empty answer or language takes its separator with it, so no stray blank or comma is
        // left in the line.
        std::cout << shown(receipt.time) << " " << shown(receipt.policyName) << " " << shown(receipt.event)
                  << (receipt.answer.empty() ? "" : " " + shown(receipt.answer)) << " (" << shown(receipt.method)
                  << (receipt.language.empty() ? "" : ", " + shown(receipt.language)) << ")\n";
        std::string bytes;
        // A receipt that names no text, or whose text cannot be read back, keeps its line and
        // shows no text; the history does not fail for it.
        if (arguments.texts && !receipt.textSha256.empty() && receipts.text(receipt.textSha256, bytes).ok()) {
            // Indented, each line, under its receipt.
            std::string shownText =
                consentry::engine::terminalSafe(bytes, consentry::engine::TerminalText::ConsentText);
            // Trailing newlines go first, or the loop below would turn them into lines of four
            // blanks.
            while (!shownText.empty() && shownText.back() == '\n') {
                shownText.pop_back();
            }
            // The search goes on 5 characters later, past the newline and its four blanks. In
            // "One", newline, "Two" the newline is at 3, and after the replacement the next search
            // starts at 8, on the T. Starting again at 3 would find the same newline for ever.
            for (std::size_t at = shownText.find('\n'); at != std::string::npos; at = shownText.find('\n', at + 5)) {
                shownText.replace(at, 1, "\n    ");
            }
            std::cout << "    " << shownText << "\n";
        }
        return true;
    });
    if (!read.ok()) {
        return fail(application.id() + ": " + read.message());
    }
    if (!any && !arguments.json) {
        std::cout << "(no consent receipts)\n";
    }
    return Done;
}

// Needs no ConsentReceipts, unlike history: the uses are walked straight from the ledger, and an
// entry already carries the basis and, where there is one, the id of the receipt.
int uses(const Arguments& arguments, const RegisteredApplication& application, const std::string& policy)
{
    std::string why;
    const auto store = openStore(application, SqliteConfigurationManager::Access::ReadOnly, why);
    if (!store) {
        return fail(why);
    }
    std::string line;
    bool any = false;
    const Status read = store->ledger().walkUses(policy, [&](const consentry::engine::ConsentUse& use) {
        any = true;
        if (arguments.json) {
            consentry::engine::writeUseJson(line, use);
            std::cout << line << "\n";
        } else if (use.isPruning()) {
            // A pruning entry stands for uses that were removed, so it gets a sentence of its own
            // with their number and the date from which uses are still kept.
            std::cout << shown(use.time) << " (" << use.dropped << " older use(s), dated before " << shown(use.keptFrom)
                      << ", are no longer kept)\n";
        } else {
            // The tag and the receipt id are optional: with neither, the line ends after the basis
            // and has no brackets.
            std::cout << shown(use.time) << " " << shown(use.policyName) << ": " << use.bytes << " byte(s) to "
                      << shown(use.destination) << (use.tag.empty() ? "" : " (" + shown(use.tag) + ")") << ", under "
                      << shown(use.basis) << (use.receiptId.empty() ? "" : " " + shown(use.receiptId)) << "\n";
        }
        return true;
    });
    if (!read.ok()) {
        return fail(application.id() + ": " + read.message());
    }
    if (!any && !arguments.json) {
        std::cout << "(no uses recorded)\n";
    }
    return Done;
}

}  // namespace

int main(int argc, char** argv)
{
    // Taken before the option loop, which would refuse --key and --witness as unknown. It has to
    // be the first argument: after --json it fits no command below and gets the usage text. With
    // nothing behind it, argv + 2 equals argv + argc and the vector is empty.
    if (argc > 1 && std::string(argv[1]) == "verify-proof") {
        return verifyProof(std::vector<std::string>(argv + 2, argv + argc));
    }
    Arguments arguments;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--json") {
            arguments.json = true;
        } else if (word == "--texts") {
            arguments.texts = true;
        } else if (word == "--help") {
            // Acts where it is met: an unknown option before it has already ended the run with 2,
            // and words after it are not looked at.
            std::cout << usage;
            return Done;
        } else if (word.rfind("--", 0) == 0) {
            // rfind with position 0 can match just at the start, so the test above means "begins
            // with --". A single dash is no option here: -x becomes a word.
            std::cerr << "consentry: unknown option " << shown(word) << "\n" << usage;
            return UsageError;
        } else {
            arguments.words.push_back(word);
        }
    }
    const std::vector<std::string>& words = arguments.words;
    const std::string command = words.empty() ? std::string() : words.front();
    // size() - 1 would wrap round to a huge number on an empty vector, hence the test. A bare
    // "consentry" leaves the command empty, which fits nothing, and so prints the usage and exits
    // 2.
    const std::size_t operands = words.empty() ? 0 : words.size() - 1;
    const bool fits = (command == "apps" && operands == 0) || (command == "list" && operands <= 1) ||
                      (command == "withdraw" && operands == 2) || (command == "reset" && operands == 1) ||
                      ((command == "history" || command == "uses") && (operands == 1 || operands == 2));
    // Options that a command has no use for are refused and not ignored, and this happens before
    // the registry or a store is touched, so a mistyped withdraw changes nothing.
    if (!fits || (arguments.texts && command != "history") ||
        (arguments.json && (command == "withdraw" || command == "reset"))) {
        std::cerr << usage;
        return UsageError;
    }

    const ApplicationRegistry registry;
    std::vector<RegisteredApplication> applications;
    // Read for all the commands that get this far, so an unreadable registry ends withdraw or
    // history too, and not just the two that go through the applications.
    if (const Status read = registry.read(applications); !read.ok()) {
        return fail(read.message());
    }
    if (command == "apps") {
        return apps(arguments, applications);
    }
    if (command == "list" && operands == 0) {
        return list(arguments, applications);
    }
    RegisteredApplication application;
    // The commands left all name an application, and `fits` has made sure that words[1] is there:
    // apps, and list without an operand, have returned above.
    if (const Status found = registry.find(words[1], application); !found.ok()) {
        return fail(found.message());
    }
    if (command == "list") {
        return list(arguments, {application});
    }
    if (command == "withdraw") {
        // A vector of one name, even when that name is the empty string, so withdraw cannot turn
        // into reset, which passes the empty vector.
        return withdraw(application, {words[2]});
    }
    if (command == "reset") {
        return withdraw(application, {});
    }
    if (command == "uses") {
        return uses(arguments, application, operands == 2 ? words[2] : std::string());
    }
    // Only history can arrive here: `fits` lets six commands through, and the other five have
    // returned by now.
    return history(arguments, application, operands == 2 ? words[2] : std::string());
}
