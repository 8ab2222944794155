#include "Commands.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <QFile>

#include "ConsentProtocol.h"
#include "Consentry.h"
#include "History.h"
#include "HostFile.h"
#include "Locks.h"
#include "LogCommands.h"
#include "Language.h"
#include "Paths.h"
#include "StoreOpening.h"
#include "consentry/engine/ConsentUses.h"
#include "consentry/engine/ReceiptCheck.h"
#include "consentry/engine/TerminalText.h"
#include "consentry/hostkit/ThreadPoolDispatcher.h"

using consentry::common::Mutex;
using consentry::common::MutexLock;

namespace {

using consentry::engine::terminalSafe;
using consentry::engine::TerminalText;
using consentry::protocol::undecided;

// A name or value as a terminal may show it.
std::string shown(const std::string& bytes)
{
    return terminalSafe(bytes, TerminalText::Field);
}

// What a person reads after a value: where it comes from, when not from
// their own lasting decision.
std::string sourceNote(consentry::engine::ConsentStore::Source source)
{
    using Source = consentry::engine::ConsentStore::Source;
    return source == Source::Administrator ? " (set by your administrator)"
           : source == Source::ThisTime    ? " (this time)"
                                           : "";
}

// Whether the policy's stored value is what the person's standing
// preference answered, as its latest receipt says.
bool fromStandingPreference(const std::string& policyName, const std::string& value, Session& session)
{
    std::vector<consentry::engine::ConsentReceipt> latest;
    session.receipts->newest(policyName, 1, latest);
    return !latest.empty() && latest.back().actor == consentry::engine::standingPreference &&
           latest.back().answer == value;
}

int report(const std::string& policyName, const std::string& value, Session& session)
{
    std::string now;
    const auto source = session.store->sourceOf(policyName, now);
    const bool standing = now == value && source == consentry::engine::ConsentStore::Source::Person &&
                          fromStandingPreference(policyName, value, session);
    std::cout << shown(policyName) << ": " << shown(value)
              << (standing       ? " (your standing preference)"
                  : now == value ? sourceNote(source)
                                 : "")
              << "\n";
    return value == undecided ? Undecided : Decided;
}

// The answer came and its receipt was committed, but the decision could not
// be stored: nothing will come that a wait could see.
int lostDecision(const std::string& name, Session& session)
{
    return fail("the answer for '" + shown(name) +
                "' was received and recorded, but could not be stored: " + session.store->writesOf(name).lastFailure);
}

int list(const Options&, Session& session)
{
    // Printed as the store is read: a million decisions are not held.
    bool any = false;
    const auto read = session.store->eachDecision([&](const consentry::engine::ConsentStore::Decision& decision) {
        any = true;
        std::cout << shown(decision.policyName) << ": " << shown(decision.value) << sourceNote(decision.source) << "\n";
        return true;
    });
    if (!read.ok()) {
        return fail(read.message());
    }
    if (!any) {
        std::cout << "(no decisions stored in " << session.decisions->path() << ")\n";
    }
    return Decided;
}

// A host may call a request the person's own (a button they pressed): it is
// asked past DO_NOT_TRACK, standing refusals and the dismissal embargo, and
// its receipt says so. A host that calls most of its recent requests that
// way is named in `finding`: a person's buttons do not ask that often. Its
// newest receipts are read from the end of the ledger, not the history again.
consentry::engine::Status checkClaimedRequests(const std::string& name, Session& session, std::string& finding)
{
    constexpr std::size_t fewestToJudge = 4;
    constexpr std::size_t newestJudged = 1000;
    std::vector<consentry::engine::ConsentReceipt> newest;
    const auto read = session.receipts->newest(name, newestJudged, newest);
    std::size_t answered = 0;
    std::size_t claimed = 0;
    for (const consentry::engine::ConsentReceipt& receipt : newest) {
        if (receipt.actor == "person" && receipt.event != consentry::engine::events::withdrawn) {
            ++answered;
            claimed += consentry::engine::claimedAsPersonsRequest(receipt.method) ? 1 : 0;
        }
    }
    if (read.ok() && answered >= fewestToJudge && claimed * 2 > answered) {
        finding = "the application called " + std::to_string(claimed) + " of the " + std::to_string(answered) +
                  " requests you answered" + (newest.size() == newestJudged ? " of late" : "") + " your own (\"" +
                  consentry::engine::userInitiatedSuffix +
                  "\"): such a request is asked past DO_NOT_TRACK, standing refusals and the dismissal embargo, and a"
                  " person's own buttons do not ask that often";
    }
    return read;
}

int checkHistory(const Options& options, Session& session)
{
    const std::string& name = options.policyName;
    const std::string prefix = consentry::protocol::policyKeyPrefix;
    const auto texts = consentry::engine::consentTextsIn(session.store->settings().dataDirectory());
    const auto labels = consentry::engine::consentLabelsIn(session.store->settings().dataDirectory());
    // An administrator's value is not consent, and has no receipt to check;
    // the person's own decision underneath is checked as any other.
    bool anyManaged = false;
    std::set<std::string> managed;
    for (const auto& [policy, value] : session.managed->values()) {
        if (name.empty() || policy == name) {
            std::cout << shown(policy) << ": " << shown(value)
                      << " (set by your administrator: not consent, no receipt)\n";
            anyManaged = true;
            managed.insert(policy);
        }
    }
    // Each decision checked against its own policy's receipts, printed as
    // they are read (a decision another process committed with its receipt
    // is seen with it, or not at all); then a consent given with no
    // decision behind it, from the newest receipt of each policy.
    bool anyFinding = false;
    bool clean = true;
    const auto print = [&](const std::vector<consentry::engine::ReceiptFinding>& findings) {
        for (const auto& finding : findings) {
            anyFinding = true;
            clean = printHistoryFinding(std::cout, finding, managed) && clean;
        }
    };
    const auto read = session.decisions->ledger().readForReceiptCheck(
        prefix,
        [&](const std::string& policy, const std::string& value,
            const std::vector<consentry::engine::ConsentReceipt>& receipts) {
            if (name.empty() || policy == name) {
                print(consentry::engine::checkReceipts({{policy, value}}, receipts, texts, labels));
            }
        },
        [&](const consentry::engine::ConsentReceipt& newest, const std::optional<std::string>& held) {
            if ((name.empty() || newest.policyName == name) && (!held || *held == consentry::protocol::undecided)) {
                print(consentry::engine::checkReceipts({}, {newest}, texts, labels));
            }
        });
    if (!read.ok()) {
        return fail(read.message());
    }
    // What was done under the consents: a use the host recorded after the
    // person withdrew is flagged, and uses that went on after it.
    const auto usesRead = consentry::engine::checkUses(session.decisions->ledger(), name,
                                                       [&](const consentry::engine::UseFinding& finding) {
                                                           anyFinding = true;
                                                           clean = false;
                                                           printUseFinding(std::cout, finding);
                                                       });
    if (!usesRead.ok()) {
        return fail(usesRead.message());
    }
    std::string claims;
    if (const auto claimsRead = checkClaimedRequests(name, session, claims); !claimsRead.ok()) {
        return fail(claimsRead.message());
    }
    if (!claims.empty()) {
        anyFinding = true;
        clean = false;
        std::cout << claims << "\n";
    }
    if (!anyFinding && anyManaged) {
        return Decided;
    }
    if (!anyFinding) {
        std::cout << "(no decisions stored)\n";
    }
    return clean ? Decided : Undecided;
}

int verifyHistory(const Options& options, Session& session)
{
    std::vector<consentry::engine::TreeHead> heads;
    std::string problem;
    if (!witnessedHeads(options, session, heads, problem)) {
        return fail(problem);
    }
    consentry::engine::ReceiptVerification verification;
    const auto read = session.receipts->verify(verification, options.expectedHead.value_or(std::string()), heads);
    if (!read.ok()) {
        return fail(read.message());
    }
    printHistoryVerification(std::cout, verification);
    if (!heads.empty() && verification.intact()) {
        std::cout << "consistent with " << verification.headsProven()
                  << " checkpoint(s) kept elsewhere: every record they cover is in the store, unchanged and in its"
                     " place\n";
    }
    if (options.expectedHead && verification.intact()) {
        std::cout << "the chain holds the head " << *options.expectedHead << " (record " << verification.headPosition()
                  << " of " << verification.receipts() + verification.uses() << ")\n";
    }
    return verification.intact() ? Decided : Undecided;
}

// The chain's head and how many receipts it covers, for a log or an audit
// to keep.
int chainHead(Session& session)
{
    std::string head;
    std::size_t receipts = 0;
    if (const auto read = session.receipts->head(head, receipts); !read.ok()) {
        return fail(read.message());
    }
    std::cout << head << " " << receipts << "\n";
    return Decided;
}

// Kept bytes, exactly, to a file or a pipe; escaped as the listings are on
// a terminal, where a kept text's escape sequences would act.
int writeKept(const consentry::engine::Status& read, std::string& bytes, const std::string& notKept)
{
    switch (read.code()) {
        case consentry::engine::Status::Code::Ok:
            if (::isatty(STDOUT_FILENO) == 1) {
                bytes = consentry::engine::terminalSafe(bytes, consentry::engine::TerminalText::ConsentText);
            }
            std::cout.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            return Decided;
        case consentry::engine::Status::Code::NotFound:
            return fail(notKept);
        default:
            return fail(read.message());
    }
}

// The exact bytes of a consent text as the receipts keep it.
int keptText(const Options& options, Session& session)
{
    std::string bytes;
    const auto read = session.receipts->text(*options.textSha256, bytes);
    return writeKept(
        read, bytes,
        "no consent text is kept under " + shown(*options.textSha256) + " in " + session.decisions->path());
}

// The payload kept under a hash, the same way.
int keptPayload(const Options& options, Session& session)
{
    std::string bytes;
    const auto read = session.decisions->ledger().readPayload(*options.textSha256, bytes);
    return writeKept(read, bytes,
                     "no payload is kept under " + shown(*options.textSha256) + " in " + session.decisions->path() +
                         " (only each policy's last one is)");
}

int usesHistory(const Options& options, Session& session)
{
    if (options.textSha256) {
        return keptPayload(options, session);
    }
    HistoryWriter writer(std::cout, options.json ? HistoryWriter::Form::Json : HistoryWriter::Form::Table,
                         session.decisions->path(), HistoryWriter::Records::Uses);
    const auto read =
        session.decisions->ledger().walkUses(options.policyName, [&](const consentry::engine::ConsentUse& use) {
            writer.add(use);
            return true;
        });
    if (!read.ok()) {
        return fail(read.message());
    }
    writer.finish();
    return Decided;
}

int history(const Options& options, Session& session)
{
    if (options.uses) {
        return usesHistory(options, session);
    }
    if (options.check) {
        return checkHistory(options, session);
    }
    if (options.verify) {
        return verifyHistory(options, session);
    }
    if (options.head) {
        return chainHead(session);
    }
    if (options.textSha256) {
        return keptText(options, session);
    }
    if (options.logKey || options.checkpoint || options.proveReceipt) {
        return logView(options, session);
    }
    using Form = HistoryWriter::Form;
    const Form form = options.exportFormat ? (*options.exportFormat == "kantara" ? Form::Kantara : Form::Dpv)
                      : options.json       ? Form::Json
                                           : Form::Table;
    HistoryWriter writer(std::cout, form, session.decisions->path(), HistoryWriter::Records::Receipts,
                         session.processing);
    if (form == Form::Dpv) {
        // Where the uses under each consent sent data: its recipients.
        const auto usesRead =
            session.decisions->ledger().walkUses(options.policyName, [&](const consentry::engine::ConsentUse& use) {
                if (!use.isPruning() && !use.isPrunedUse()) {
                    writer.addRecipient(use);
                }
                return true;
            });
        if (!usesRead.ok()) {
            return fail(usesRead.message());
        }
    }
    const auto read =
        session.receipts->eachReceipt(options.policyName, [&](const consentry::engine::ConsentReceipt& receipt) {
            writer.add(receipt);
            return true;
        });
    if (!read.ok()) {
        return fail(read.message());
    }
    writer.finish();
    if (writer.left() > 0 || writer.incomplete()) {
        return Undecided;
    }
    // The requests an embargo answered left no receipt each: their count.
    if (form == Form::Table && !options.policyName.empty()) {
        if (const int suppressed = session.store->asking().suppressedRequests(options.policyName); suppressed > 0) {
            std::cout << suppressed << " later request(s) for " << shown(options.policyName)
                      << " were not asked: it had been dismissed too often\n";
        }
    }
    return Decided;
}

// Records that this host acted under the policy, as a host does before it
// sends: nothing is recorded, and exit 4, when the policy does not allow it.
int use(const Options& options, Session& session)
{
    std::string payload;
    if (options.payloadFile) {
        QFile file(QString::fromStdString(*options.payloadFile));
        if (!file.open(QIODevice::ReadOnly)) {
            return fail("cannot read the payload " + shown(*options.payloadFile) + ": " +
                        file.errorString().toStdString());
        }
        payload = file.readAll().toStdString();
    }
    consentry::engine::ConsentUses uses(*session.store);
    const auto recorded =
        options.payloadFile
            ? uses.recordPayload(options.policyName, options.tag, *options.destination, std::move(payload))
            : uses.record(options.policyName, options.tag, *options.destination, options.bytes.value_or(0));
    if (recorded.code() == consentry::engine::Status::Code::NotAllowed) {
        std::cerr << "consentry-demo: not allowed: " << shown(recorded.message()) << "; nothing was recorded"
                  << std::endl;
        return NotAllowed;
    }
    if (!recorded.ok()) {
        return fail(recorded.message());
    }
    if (const auto written = uses.flush(); !written.ok()) {
        return fail(written.message());
    }
    // What the record names, as the store wrote it.
    std::optional<consentry::engine::ConsentUse> last;
    uses.eachUse(options.policyName, [&](const consentry::engine::ConsentUse& use) {
        if (!use.isPruning()) {
            last = use;
        }
        return true;
    });
    std::cout << "recorded: " << shown(options.policyName) << ", " << (last ? last->bytes : 0) << " byte(s) to "
              << shown(*options.destination);
    if (last) {
        std::cout << " under " << shown(last->basis)
                  << (last->receiptId.empty() ? std::string() : " " + shown(last->receiptId));
        if (last->basis == consentry::engine::useBases::lostRace) {
            std::cout << " (the consent was withdrawn before the record was written)";
        }
    }
    std::cout << "\n";
    return Decided;
}

int reset(const Options& options, Session& session)
{
    if (const auto withdrawn = session.store->removeDecision(options.policyName, "console"); !withdrawn.ok()) {
        return fail(withdrawn.message());
    }
    std::string value;
    Consentry::getInstance()->getPolicyValue(options.policyName, value);
    report(options.policyName, value, session);
    if (value != undecided) {
        // Withdrawing is always possible; what the administrator set stays.
        std::cerr << "consentry-demo: your own decision for '" << shown(options.policyName)
                  << "' was withdrawn; the value your administrator set still applies" << std::endl;
    }
    return Decided;
}

int get(const Options& options, Session& session)
{
    std::string value;
    if (const auto read = session.decisions->readValue(consentry::protocol::policyKey(options.policyName), value);
        read.code() == consentry::engine::Status::Code::ReadFailed) {
        return fail(read.message());
    }
    Consentry::getInstance()->getPolicyValue(options.policyName, value);
    return report(options.policyName, value, session);
}

int nothingSent(const std::string& name)
{
    return fail("no consent request was sent for '" + shown(name) +
                "': the service could not read its consent text or refused it (see its log line above)");
}

// The synchronous road: the person, or --answer, decides before it returns.
int ask(const Options& options, Session& session)
{
    const std::string& name = options.policyName;
    const auto writesBefore = session.store->writesOf(name);
    std::string value;
    Consentry::getInstance()->requestAndWaitPolicyValue(name, value);
    if (value == undecided && session.watch->requestsFor(name) == 0) {
        return nothingSent(name);
    }
    if (session.store->writesOf(name).failed > writesBefore.failed) {
        return lostDecision(name, session);
    }
    return report(name, value, session);
}

// The asynchronous road: send, then wait until the answer is stored.
int request(const Options& options, Session& session)
{
    const std::string& name = options.policyName;
    Consentry* service = Consentry::getInstance();
    const auto writesBefore = session.store->writesOf(name);
    if (service->requestPolicyValue(name) != 0) {
        return fail("the consent request could not be sent");
    }
    std::string value;
    service->getPolicyValue(name, value);
    if (value == undecided && session.watch->requestsFor(name) == 0) {
        return nothingSent(name);
    }
    if (value == undecided &&
        !session.store->waitForWrite(name, writesBefore, std::chrono::seconds(options.timeoutSeconds))) {
        std::cerr << "consentry-demo: no answer within " << options.timeoutSeconds << " s" << std::endl;
        report(name, value, session);
        std::cout << std::flush;
        // The prompt may still be waiting for a line that will not come, and
        // a read from the terminal cannot be called off. Everything stored is
        // committed already.
        std::_Exit(Undecided);
    }
    if (session.store->writesOf(name).failed > writesBefore.failed) {
        return lostDecision(name, session);
    }
    service->getPolicyValue(name, value);
    return report(name, value, session);
}

// Prints each change of a decision as it is told, until interrupted (or
// until standard output cannot take a line).
int watchDecisions(const Options& options, Session& session)
{
    const std::string prefix = consentry::protocol::policyKeyPrefix;
    const std::string only = options.policyName.empty() ? std::string() : prefix + options.policyName;
    Mutex mutex;
    std::condition_variable ended;
    bool outputLost = false;
    // One line at a time, from whichever thread tells it.
    const auto print = [&](const std::string& policyName, const std::string& value, const std::string& note) {
        MutexLock lock(mutex);
        std::cout << shown(policyName) << ": " << shown(value) << note << std::endl;
        if (!std::cout) {
            outputLost = true;
            ended.notify_all();
        }
    };
    const auto watcher = session.decisions->addWatcher(
        only.empty() ? prefix : only, [&](const std::string& key, const std::optional<std::string>& value) {
            if (!only.empty() && key != only) {
                return;  // another policy whose name starts with this one's
            }
            print(*consentry::protocol::policyOfKey(key), value.value_or(undecided), "");
        });
    if (watcher == 0) {
        // It watches whatever it can read: what cannot be read says why.
        std::vector<std::pair<std::string, std::string>> unread;
        return fail(session.decisions->readPrefix(prefix, unread).message());
    }
    // What the administrator sets or takes back is a change of what the
    // policy reads, too; the store stack has taken it in already (its
    // listener came first), so it tells what the policy reads now.
    const auto managedListener =
        session.managed->addListener([&](const std::string& policyName, const std::optional<std::string>&) {
            if (!options.policyName.empty() && policyName != options.policyName) {
                return;
            }
            std::string now;
            const auto source = session.store->sourceOf(policyName, now);
            print(policyName, now, sourceNote(source));
        });
    // Said once the watch is on: a change from now on is printed.
    std::cerr << "consentry-demo: watching "
              << (only.empty() ? "every decision" : "'" + shown(options.policyName) + "'") << " in "
              << session.decisions->path() << " (Ctrl-C ends)" << std::endl;
    MutexLock lock(mutex);
    ended.wait(lock.forWaiting(), [&] { return outputLost; });
    lock.unlock();
    session.managed->removeListener(managedListener);
    session.decisions->removeWatcher(watcher);
    return fail("cannot write to standard output");
}

struct Command {
    std::function<int(const Options&, Session&)> run;
    bool writes;  // opens the store for writing
};

const std::map<std::string, Command>& commands()
{
    static const std::map<std::string, Command> table = {
        {"get", {get, false}},
        {"list", {list, false}},
        {"history", {history, false}},
        {"reset", {reset, true}},
        {"ask", {ask, true}},
        {"request", {request, true}},
        {"watch", {watchDecisions, false}},
        {"use", {use, true}},
    };
    return table;
}

}  // namespace

int fail(const std::string& text)
{
    std::cerr << "consentry-demo: " << text << "\n";
    return Failure;
}

bool asksForConsent(const Options& options)
{
    return options.command == "ask" || options.command == "request";
}

int prepare(const Options& options, Session& session)
{
    // The administrator's decisions: the machine's, or those of the folder
    // named (for tests, and for people without root).
    using Managed = consentry::engine::ManagedPolicies;
    session.managed = options.managedFolder
                          ? std::make_unique<Managed>(*options.managedFolder, Managed::Folder::NamedByHost)
                          : std::make_unique<Managed>(Managed::systemFolder(), Managed::Folder::System);
    consentry::engine::Status opened;
    const bool writes = commands().at(options.command).writes;
    session.decisions = openDecisions(options.application, options.configFile, writes, opened);
    std::string managedValue;
    if (!session.decisions && writes && asksForConsent(options) &&
        session.managed->valueOf(options.policyName, managedValue)) {
        // The administrator's value is the answer, and nothing is written
        // for it: a store that cannot be written is read.
        session.decisions = openDecisions(options.application, options.configFile, false, opened);
    }
    if (!session.decisions) {
        return fail("cannot use the decision store " + opened.message());
    }
    if (!opened.ok()) {
        // Read all the same, as a person may need to see what is there.
        std::cerr << "consentry-demo: warning: the decision store is not yours alone: " << opened.message()
                  << std::endl;
    }
    const std::string dataDirectory =
        withSeparator(options.dataDirectory ? *options.dataDirectory : defaultDataDirectory());
    // Who asks, where, and what for: the host's part of every receipt.
    consentry::engine::ReceiptParties parties;
    std::map<std::string, std::string> categories;
    const std::string hostFile = options.hostFile ? *options.hostFile : dataDirectory + "host.json";
    if (options.hostFile || isThere(hostFile)) {
        std::string problem;
        if (!readHostFile(hostFile, parties, categories, session.processing, problem)) {
            return fail(problem);
        }
    }
    session.receipts = std::make_unique<consentry::engine::ConsentReceipts>(
        session.decisions->ledger(), options.application, CONSENTRY_DEMO_VERSION, parties);
    session.receipts->setEvents(options.given, options.refused);
    if (const int logged = openLog(options, session, writes && opened.ok()); logged != Decided) {
        return logged;
    }
    // Only asking and checking read consent texts; the other commands run
    // whatever the data folder and the language.
    const bool readsTexts = asksForConsent(options) || options.check;
    if (readsTexts && !isDirectory(dataDirectory + "locale")) {
        return fail("no consent texts in " + dataDirectory + " (expected " + dataDirectory +
                    "locale/<LANG>/<NAME>.msg)");
    }
    std::string language = options.language ? *options.language : languageFromEnvironment(dataDirectory);
    if (readsTexts && options.language && !isDirectory(dataDirectory + "locale/" + language)) {
        return fail("no consent texts for language '" + language + "' in " + dataDirectory + "locale/");
    }
    session.store = std::make_unique<consentry::engine::ConsentStore>(*session.decisions, *session.receipts);
    session.store->settings().setDataDirectory(dataDirectory);
    session.store->settings().setLanguage(language);
    if (const auto offered = session.store->settings().setChoices(options.choices); !offered.ok()) {
        return fail("--choices: " + offered.message());
    }
    consentry::engine::ConsentStore::PolicySettings settings;
    settings.setOfferOnce(options.once);
    if (options.validSeconds) {
        settings.setValidity(std::chrono::seconds(*options.validSeconds));
    }
    settings.setReconsentOnChange(options.reconsentOnChange);
    session.store->settings().setDefaultPolicySettings(settings);
    session.store->setManagedPolicies(session.managed.get());
    for (const auto& [policy, category] : categories) {
        session.store->asking().setPolicyCategory(policy, category);
    }
    if (options.userInitiated && asksForConsent(options)) {
        if (const auto marked = session.store->asking().markUserInitiated(options.policyName); !marked.ok()) {
            return fail(marked.message());
        }
    }
    session.storeInstall = std::make_unique<consentry::hostkit::ScopedConfigurationManager>(session.store.get());
    // Every post goes through the watch, the service's and the proxy's alike.
    session.watch = std::make_unique<RequestWatch>(consentry::hostkit::defaultDispatcher());
    session.dispatcherInstall = std::make_unique<consentry::hostkit::ScopedDispatcher>(session.watch.get());
    return Decided;
}

int runCommand(const Options& options, Session& session)
{
    return commands().at(options.command).run(options, session);
}
