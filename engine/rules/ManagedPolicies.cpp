#include "consentry/engine/ManagedPolicies.h"
#include "consentry/engine/PolicyRules.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include "ConsentProtocol.h"
#include "ConsentTextFile.h"
#include "FolderWatch.h"
#include "ListenerList.h"
#include "Logger.h"
#include "consentry/engine/Journal.h"

#include <syslog.h>
#include "Locks.h"
#include "TrustedPath.h"

using consentry::common::Mutex;
using consentry::common::MutexLock;

namespace consentry::engine {

namespace {

// How often the folder is looked at when inotify cannot tell (a folder that
// does not exist yet, or a file system without it).
constexpr int lookEveryMilliseconds = 2000;

std::string withSlash(std::string folder)
{
    if (!folder.empty() && folder.back() != '/') {
        folder += '/';
    }
    return folder;
}

// The bytes of `path`, opened once and judged on what was opened (so that a
// file swapped between the check and the read is not used); false with
// `problem` set when it cannot be trusted or read.
bool readTrustedFile(const std::string& path, common::TrustedOwners owners, std::string& bytes, std::string& problem)
{
    QByteArray read;
    struct stat status {};
    if (consentry::readSmallFile(path, 1024 * 1024, read, problem, &status) != consentry::SmallFileRead::Read) {
        return false;
    }
    problem = common::whyUntrusted(status, owners);
    if (!problem.empty()) {
        return false;
    }
    bytes = read.toStdString();
    return true;
}

// The 1-based line and column of byte `offset` in `bytes`.
struct Position {
    int line = 1;
    int column = 1;
};

Position positionOf(const std::string& bytes, std::size_t offset)
{
    offset = std::min(offset, bytes.size());
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(bytes.begin(), bytes.begin() + offset, '\n'));
    const std::size_t lineStart = bytes.rfind('\n', offset == 0 ? 0 : offset - 1);
    const std::size_t column = lineStart == std::string::npos || offset == 0 ? offset + 1 : offset - lineStart;
    return Position{static_cast<int>(line), static_cast<int>(column)};
}

std::string positionIn(const std::string& bytes, std::size_t offset)
{
    const Position at = positionOf(bytes, offset);
    return "line " + std::to_string(at.line) + ", column " + std::to_string(at.column);
}

// Where the name `key` of an object's entry stands in `bytes`: the first
// place it is written as a JSON string followed by ":" (a name written with
// escapes is not found: the file as a whole is named then).
// Where the first \uXXXX escape of half a character (a surrogate not in a
// pair) stands, or npos: JSON readers differ on what it means (Qt makes it
// a "?", others keep it), so no name or value may rest on one.
std::size_t loneSurrogate(const std::string& bytes)
{
    const auto unitAt = [&](std::size_t at) -> int {
        if (at + 6 > bytes.size() || bytes[at] != '\\' || bytes[at + 1] != 'u') {
            return -1;
        }
        int unit = 0;
        for (std::size_t i = at + 2; i < at + 6; ++i) {
            const char c = bytes[i];
            const int nibble = c >= '0' && c <= '9'   ? c - '0'
                               : c >= 'a' && c <= 'f' ? c - 'a' + 10
                               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                      : -1;
            if (nibble < 0) {
                return -1;
            }
            unit = unit << 4 | nibble;
        }
        return unit;
    };
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        if (bytes[at] != '\\') {
            continue;
        }
        const int unit = unitAt(at);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            const int next = unitAt(at + 6);
            if (next < 0xDC00 || next > 0xDFFF) {
                return at;
            }
            at += 11;  // the pair, whole
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return at;
        } else {
            ++at;  // an escape's second character is never a backslash that starts one
        }
    }
    return std::string::npos;
}

std::size_t keyOffset(const std::string& bytes, const QString& key)
{
    const std::string written = QJsonDocument(QJsonObject{{key, 0}}).toJson(QJsonDocument::Compact).toStdString();
    const std::string name = written.substr(1, written.rfind(':') - 1);  // "key", as JSON writes it
    for (std::size_t at = bytes.find(name); at != std::string::npos; at = bytes.find(name, at + 1)) {
        const std::size_t after = bytes.find_first_not_of(" \t\r\n", at + name.size());
        if (after != std::string::npos && bytes[after] == ':') {
            return at;
        }
    }
    return std::string::npos;
}

}  // namespace

struct CONSENTRY_ENGINE_NO_EXPORT ManagedPolicies::State {
    State(std::string where, Folder what) : folder(withSlash(std::move(where))), kind(what) {}

    const std::string folder;
    const Folder kind;

    mutable common::SharedMutex valuesMutex;
    std::map<std::string, std::string> values CONSENTRY_GUARDED_BY(valuesMutex);

    common::ListenerList<std::string, std::optional<std::string>> listeners;

    Mutex readingMutex;  // one reading of the folder at a time

    // What the files say now, and what was left out and why.
    std::map<std::string, std::string> readFolder(std::vector<std::string>& refusals) const;
    // The refusals of the last reading: each is logged once, when it first
    // appears, not at every look.
    std::vector<std::string> refused CONSENTRY_GUARDED_BY(readingMutex);
    void logNew(const std::vector<std::string>& refusals) CONSENTRY_REQUIRES(readingMutex);

    // Last: its thread ends before the rest goes.
    std::unique_ptr<common::FolderWatch> watch;
};

struct ManagedFinding::Private {
    Kind kind;
    std::string file;
    int line;
    int column;
    std::string rule;
    std::string message;
};

ManagedFinding::ManagedFinding(Kind kind, std::string file, int line, int column, std::string rule, std::string message)
    : d(std::make_unique<Private>(Private{kind, std::move(file), line, column, std::move(rule), std::move(message)}))
{}
ManagedFinding::ManagedFinding(const ManagedFinding& other) : d(std::make_unique<Private>(*other.d)) {}
ManagedFinding::ManagedFinding(ManagedFinding&& other) noexcept = default;
ManagedFinding& ManagedFinding::operator=(const ManagedFinding& other)
{
    d = std::make_unique<Private>(*other.d);
    return *this;
}
ManagedFinding& ManagedFinding::operator=(ManagedFinding&& other) noexcept = default;
ManagedFinding::~ManagedFinding() = default;
ManagedFinding::Kind ManagedFinding::kind() const
{
    return d->kind;
}
const std::string& ManagedFinding::file() const
{
    return d->file;
}
int ManagedFinding::line() const
{
    return d->line;
}
int ManagedFinding::column() const
{
    return d->column;
}
const std::string& ManagedFinding::rule() const
{
    return d->rule;
}
const std::string& ManagedFinding::message() const
{
    return d->message;
}

struct ManagedReading::Private {
    std::map<std::string, std::string> values;
    std::map<std::string, std::string> sources;
    std::vector<ManagedFinding> findings;
};

ManagedReading::ManagedReading() : d(std::make_unique<Private>()) {}
ManagedReading::ManagedReading(const ManagedReading& other) : d(std::make_unique<Private>(*other.d)) {}
ManagedReading::ManagedReading(ManagedReading&& other) noexcept = default;
ManagedReading& ManagedReading::operator=(const ManagedReading& other)
{
    d = std::make_unique<Private>(*other.d);
    return *this;
}
ManagedReading& ManagedReading::operator=(ManagedReading&& other) noexcept = default;
ManagedReading::~ManagedReading() = default;
const std::map<std::string, std::string>& ManagedReading::values() const
{
    return d->values;
}
const std::map<std::string, std::string>& ManagedReading::sources() const
{
    return d->sources;
}
const std::vector<ManagedFinding>& ManagedReading::findings() const
{
    return d->findings;
}

std::string ManagedPolicies::systemFolder()
{
    return CONSENTRY_SYSCONFDIR "/consentry/managed";
}

ManagedPolicies::ManagedPolicies(std::string folder, Folder kind) : d(std::make_unique<State>(std::move(folder), kind))
{
    std::vector<std::string> refusals;
    d->values = d->readFolder(refusals);
    d->logNew(refusals);
    common::FolderWatch::Options watching;
    watching.folder = d->folder;
    // A file being written is read once it is closed, not as it is made:
    // half a file would read as malformed.
    watching.events =
        IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
    watching.timeoutMilliseconds = lookEveryMilliseconds;
    watching.unwatchedTimeoutMilliseconds = lookEveryMilliseconds;
    // The folder may come and go: watched whenever it is there.
    watching.folderMayComeLater = true;
    // Changes come in bursts: the folder is read once they settle.
    watching.settleMilliseconds = 50;
    d->watch =
        std::make_unique<common::FolderWatch>(watching, [this](const common::FolderWatch::Wakeup&) { reload(); });
}

ManagedPolicies::~ManagedPolicies()
{
    d->watch.reset();
}

bool ManagedPolicies::valueOf(const std::string& policyName, std::string& value) const
{
    common::ReaderLock lock(d->valuesMutex);
    const auto found = d->values.find(policyName);
    if (found == d->values.end()) {
        return false;
    }
    value = found->second;
    return true;
}

std::map<std::string, std::string> ManagedPolicies::values() const
{
    common::ReaderLock lock(d->valuesMutex);
    return d->values;
}

const std::string& ManagedPolicies::folder() const
{
    return d->folder;
}

std::uint64_t ManagedPolicies::addListener(Listener listener)
{
    return d->listeners.add(std::move(listener));
}

void ManagedPolicies::removeListener(std::uint64_t identifier)
{
    d->listeners.remove(identifier);
}

void ManagedPolicies::reload()
{
    MutexLock reading(d->readingMutex);
    std::vector<std::string> refusals;
    std::map<std::string, std::string> now = d->readFolder(refusals);
    d->logNew(refusals);
    std::vector<std::pair<std::string, std::optional<std::string>>> changes;
    {
        common::Holding<common::SharedMutex> lock(d->valuesMutex);
        for (const auto& [name, value] : now) {
            const auto before = d->values.find(name);
            if (before == d->values.end() || before->second != value) {
                changes.emplace_back(name, value);
            }
        }
        for (const auto& [name, value] : d->values) {
            if (now.count(name) == 0) {
                changes.emplace_back(name, std::nullopt);
            }
        }
        d->values = std::move(now);
    }
    for (const auto& [name, value] : changes) {
        d->listeners.call(name, value);
    }
}

void ManagedPolicies::State::logNew(const std::vector<std::string>& refusals)
{
    for (const std::string& refusal : refusals) {
        if (std::find(refused.begin(), refused.end(), refusal) == refused.end()) {
            Logger::getDefaultInstance()->logError("consentry: managed policies: " + refusal);
            journal::send(journal::messageIds::managedFileRefused, LOG_WARNING,
                          "consentry: managed policies: " + refusal, {{"CONSENTRY_REASON", refusal}});
        }
    }
    refused = refusals;
}

std::map<std::string, std::string> ManagedPolicies::State::readFolder(std::vector<std::string>& refusals) const
{
    const ManagedReading reading = ManagedPolicies::read(folder, kind);
    for (const ManagedFinding& finding : reading.findings()) {
        refusals.push_back(finding.message());
    }
    return reading.values();
}

ManagedReading ManagedPolicies::read(const std::string& where, Folder kind)
{
    const std::string folder = withSlash(where);
    ManagedReading reading;
    ManagedReading::Private& found = *reading.d;
    const auto refuse = [&found](const std::string& file, const std::string& bytes, std::size_t offset,
                                 std::string rule, std::string message,
                                 ManagedFinding::Kind findingKind = ManagedFinding::Kind::Refused) {
        const Position at = offset != std::string::npos ? positionOf(bytes, offset) : Position{0, 0};
        found.findings.emplace_back(findingKind, file, at.line, at.column, std::move(rule), std::move(message));
    };
    const std::string none;
    // What decides for the person is the machine's, or the person's own in
    // a folder the host named: judged through every link and every folder
    // on the way, since whoever may write one of them may put files here.
    const common::TrustedOwners owners =
        kind == Folder::NamedByHost ? common::TrustedOwners::PersonOrMachine : common::TrustedOwners::MachineOnly;
    const common::PathVerdict verdict = common::judgeFolder(folder, owners);
    if (!verdict.problem.empty()) {
        refuse(folder, none, std::string::npos, "untrusted", folder + " is ignored: " + verdict.problem);
        return reading;
    }
    if (!verdict.exists) {
        return reading;  // no folder: nothing managed
    }
    const std::string resolved = withSlash(verdict.resolved);
    std::vector<std::string> names;
    if (DIR* const listing = ::opendir(resolved.c_str())) {
        while (const dirent* const entry = ::readdir(listing)) {
            const std::string name = entry->d_name;
            if (name.size() > 5 && name[0] != '.' && name.compare(name.size() - 5, 5, ".json") == 0) {
                names.push_back(name);
            }
        }
        ::closedir(listing);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string path = folder + name;
        std::string bytes;
        std::string problem;
        if (!readTrustedFile(resolved + name, owners, bytes, problem)) {
            refuse(path, none, std::string::npos, "untrusted", path + " is ignored: " + problem);
            continue;
        }
        // What JSON's own readers refuse, refused here too: a byte order
        // mark before the text (RFC 8259 allows none), and half of a
        // character, which they read each their own way.
        if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
            refuse(path, bytes, 0, "byte-order-mark",
                   path +
                       " is ignored: it starts with a byte order mark, which JSON readers refuse; save it without"
                       " one");
            continue;
        }
        if (const std::size_t half = loneSurrogate(bytes); half != std::string::npos) {
            refuse(path, bytes, half, "lone-surrogate",
                   path + " is ignored: " + bytes.substr(half, 6) + " at " + positionIn(bytes, half) +
                       " is half of a character (a surrogate not in a pair), which names no text");
            continue;
        }
        QJsonParseError error{};
        const QJsonDocument document =
            QJsonDocument::fromJson(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())), &error);
        // A number, a string or another value alone is JSON, only not an
        // object: Qt's reader takes nothing but an object or an array.
        const bool scalar = error.error != QJsonParseError::NoError &&
                            QJsonDocument::fromJson(QByteArray::fromStdString("[" + bytes + "]")).isArray();
        if (scalar) {
            refuse(path, bytes, bytes.find_first_not_of(" \t\r\n"), "not-an-object",
                   path + " is ignored: not a JSON object of policy names to values");
            continue;
        }
        if (error.error != QJsonParseError::NoError) {
            const std::size_t offset = static_cast<std::size_t>(std::max(0, error.offset));
            refuse(path, bytes, offset, "json-syntax",
                   path + " is ignored: not valid JSON at " + positionIn(bytes, offset) + " (" +
                       error.errorString().toStdString() + ")");
            continue;
        }
        if (!document.isObject()) {
            refuse(path, bytes, bytes.find_first_not_of(" \t\r\n"), "not-an-object",
                   path + " is ignored: not a JSON object of policy names to values");
            continue;
        }
        const QJsonObject object = document.object();
        for (auto entry = object.begin(); entry != object.end(); ++entry) {
            const std::string policy = entry.key().toStdString();
            // Where the entry's name stands, for whoever mends the file.
            const std::size_t at = keyOffset(bytes, entry.key());
            if (!entry.value().isString()) {
                refuse(path, bytes, at, "not-a-string",
                       path + ": the value of '" + policy + "' is ignored: not a string");
                continue;
            }
            const std::string value = entry.value().toString().toStdString();
            if (!isPolicyName(policy)) {
                refuse(path, bytes, at, "not-a-policy-name", path + ": '" + policy + "' is ignored: not a policy name");
                continue;
            }
            if (value.empty() || value == consentry::protocol::undecided) {
                refuse(path, bytes, at, "not-a-decision",
                       path + ": '" + policy + "' is ignored: an administrator sets a decision, not \"" + value + "\"");
                continue;
            }
            const auto earlier = found.sources.find(policy);
            if (earlier != found.sources.end() && found.values[policy] != value) {
                refuse(path, bytes, at, "conflict",
                       "'" + policy + "' is set by " + earlier->second + " and by " + path + "; " + path +
                           "'s value applies",
                       ManagedFinding::Kind::Conflict);
            }
            found.sources[policy] = path;
            found.values[policy] = value;
        }
    }
    return reading;
}

}  // namespace consentry::engine
