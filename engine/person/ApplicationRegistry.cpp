#include "consentry/engine/ApplicationRegistry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QSaveFile>

#include "ConsentTextFile.h"
#include "Logger.h"
#include "TrustedPath.h"

namespace consentry::engine {

namespace {

// A list this size or larger is not one of ours.
constexpr qint64 largestList = 4 * 1024 * 1024;

std::string folderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

bool storeIsThere(const std::string& store)
{
    struct stat status {};
    return ::stat(store.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// Why the list at `path` may not be read as the person's own, or "".
std::string whyNotOwn(const std::string& path)
{
    const common::PathVerdict verdict = common::judgeFile(path, common::TrustedOwners::PersonOrMachine);
    if (!verdict.problem.empty()) {
        return verdict.problem;
    }
    if (verdict.exists && (verdict.mode & (S_IWGRP | S_IWOTH)) != 0) {
        return path + " is writable by group or others";
    }
    return std::string();
}

// The list's entries; false with `problem` set when it is not such a list.
bool parse(const QByteArray& bytes, std::vector<RegisteredApplication>& entries, std::string& problem)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError) {
        problem =
            "not valid JSON (" + error.errorString().toStdString() + " at byte " + std::to_string(error.offset) + ")";
        return false;
    }
    const QJsonObject root = document.object();
    if (!document.isObject() || root.value("version").toInt() != 1 || !root.value("applications").isArray()) {
        problem = "not a list of applications (version 1 with \"applications\")";
        return false;
    }
    for (const QJsonValue& value : root.value("applications").toArray()) {
        const QJsonObject entry = value.toObject();
        RegisteredApplication application{entry.value("id").toString().toStdString(),
                                          entry.value("name").toString().toStdString(),
                                          entry.value("store").toString().toStdString()};
        // An entry that names no application or no absolute store is left
        // out: it could only mislead.
        if (!ApplicationRegistry::isApplicationId(application.id()) || application.store().empty() ||
            application.store().front() != '/') {
            continue;
        }
        entries.push_back(std::move(application));
    }
    std::sort(
        entries.begin(), entries.end(),
        [](const RegisteredApplication& left, const RegisteredApplication& right) { return left.id() < right.id(); });
    entries.erase(std::unique(entries.begin(), entries.end(),
                              [](const RegisteredApplication& left, const RegisteredApplication& right) {
                                  return left.id() == right.id();
                              }),
                  entries.end());
    return true;
}

QByteArray serialized(const std::vector<RegisteredApplication>& entries)
{
    QJsonArray list;
    for (const RegisteredApplication& entry : entries) {
        list.append(QJsonObject{{"id", QString::fromStdString(entry.id())},
                                {"name", QString::fromStdString(entry.name())},
                                {"store", QString::fromStdString(entry.store())}});
    }
    return QJsonDocument(QJsonObject{{"version", 1}, {"applications", list}}).toJson(QJsonDocument::Indented);
}

}  // namespace

struct RegisteredApplication::Private {
    std::string id;
    std::string name;
    std::string store;
};

RegisteredApplication::RegisteredApplication() : d(std::make_unique<Private>()) {}
RegisteredApplication::RegisteredApplication(std::string id, std::string name, std::string store)
    : d(std::make_unique<Private>())
{
    d->name = name.empty() ? id : std::move(name);
    d->id = std::move(id);
    d->store = std::move(store);
}
RegisteredApplication::RegisteredApplication(const RegisteredApplication& other)
    : d(std::make_unique<Private>(*other.d))
{}
RegisteredApplication::RegisteredApplication(RegisteredApplication&& other) noexcept = default;
RegisteredApplication& RegisteredApplication::operator=(const RegisteredApplication& other)
{
    d = std::make_unique<Private>(*other.d);
    return *this;
}
RegisteredApplication& RegisteredApplication::operator=(RegisteredApplication&& other) noexcept = default;
RegisteredApplication::~RegisteredApplication() = default;
const std::string& RegisteredApplication::id() const
{
    return d->id;
}
const std::string& RegisteredApplication::name() const
{
    return d->name;
}
const std::string& RegisteredApplication::store() const
{
    return d->store;
}

struct ApplicationRegistry::Private {
    std::string path;

    // Every entry as the file holds it (gone stores included).
    Status readAll(std::vector<RegisteredApplication>& entries) const
    {
        entries.clear();
        if (path.empty()) {
            return Status(Status::Code::ReadFailed,
                          "no list of applications: neither XDG_CONFIG_HOME nor HOME is an absolute path");
        }
        if (const std::string why = whyNotOwn(path); !why.empty()) {
            return Status(Status::Code::Untrusted, "the list of applications " + path + " is not yours: " + why);
        }
        struct stat listed {};
        if (::lstat(path.c_str(), &listed) != 0 && errno == ENOENT) {
            return Status();
        }
        // Opened without blocking, and only a regular file: a FIFO put in
        // its place must hang neither the tools nor every host's start.
        QByteArray bytes;
        std::string why;
        switch (consentry::readSmallFile(path, largestList, bytes, why)) {
            case consentry::SmallFileRead::Read:
                break;
            case consentry::SmallFileRead::CannotOpen:
                return Status(Status::Code::ReadFailed, "cannot read the list of applications " + path + ": " + why);
            case consentry::SmallFileRead::Refused:
                return Status(Status::Code::ReadFailed, "the list of applications " + path + " is " + why);
        }
        std::string problem;
        if (!parse(bytes, entries, problem)) {
            entries.clear();
            return Status(Status::Code::ReadFailed, "the list of applications " + path + " is " + problem);
        }
        return Status();
    }
};

std::string ApplicationRegistry::defaultPath()
{
    // The XDG rules: an XDG_CONFIG_HOME that is not absolute is ignored.
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    if (configHome != nullptr && configHome[0] == '/') {
        return std::string(configHome) + "/consentry/applications.json";
    }
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') {
        return std::string(home) + "/.config/consentry/applications.json";
    }
    return std::string();
}

bool ApplicationRegistry::isApplicationId(const std::string& id)
{
    if (id.empty() || id.size() > 64 || id.front() == '.' || id.front() == '-') {
        return false;
    }
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

ApplicationRegistry::ApplicationRegistry(std::string path) : d(std::make_unique<Private>())
{
    d->path = std::move(path);
}

ApplicationRegistry::~ApplicationRegistry() = default;

const std::string& ApplicationRegistry::path() const
{
    return d->path;
}

Status ApplicationRegistry::add(const RegisteredApplication& application)
{
    if (!isApplicationId(application.id())) {
        return Status(Status::Code::Invalid, "'" + application.id() + "' is not an application id");
    }
    if (application.store().empty() || application.store().front() != '/') {
        return Status(Status::Code::Invalid,
                      "a store is listed by its absolute path, not '" + application.store() + "'");
    }
    if (d->path.empty()) {
        return Status(Status::Code::WriteFailed,
                      "no list of applications: neither XDG_CONFIG_HOME nor HOME is an absolute path");
    }
    const std::string folder = folderOf(d->path);
    // Only its owner may look inside the folders made here.
    for (std::size_t slash = folder.find('/', 1); slash != std::string::npos; slash = folder.find('/', slash + 1)) {
        ::mkdir(folder.substr(0, slash).c_str(), 0700);
    }
    ::mkdir(folder.c_str(), 0700);
    const common::PathVerdict verdict = common::judgeFolder(folder, common::TrustedOwners::PersonOrMachine);
    if (!verdict.problem.empty()) {
        return Status(Status::Code::WriteFailed,
                      "the list of applications cannot be kept in " + folder + ": " + verdict.problem);
    }
    // One writer at a time: each reads the list, changes it and writes it
    // whole, and must not write over another's change.
    // A writer holds the lock for one durable write; hosts starting at once
    // on a loaded machine queue for it, so each waits up to fifteen seconds
    // (off the host's own thread: only its end waits for it), longer than
    // a lock left by a killed writer lasts before it is taken over (ten).
    // A lock that can never be taken (its path a folder, a file not ours)
    // is said at once, for what it is; only one another process holds is
    // waited for.
    const std::string lockPath = d->path + ".lock";
    struct stat lockStatus {};
    if (::lstat(lockPath.c_str(), &lockStatus) == 0 &&
        (!S_ISREG(lockStatus.st_mode) || lockStatus.st_uid != ::geteuid())) {
        const char* what = S_ISREG(lockStatus.st_mode)   ? " is not yours"
                           : S_ISDIR(lockStatus.st_mode) ? " is a folder, not a lock file"
                                                         : " is a special file, not a lock file";
        return Status(Status::Code::WriteFailed,
                      "the list of applications " + d->path + " cannot be locked: " + lockPath + what);
    }
    QLockFile lock(QString::fromStdString(lockPath));
    lock.setStaleLockTime(10000);
    if (!lock.tryLock(0) && (lock.error() != QLockFile::LockFailedError || !lock.tryLock(15000))) {
        return Status(
            Status::Code::WriteFailed,
            lock.error() == QLockFile::LockFailedError
                ? "the list of applications " + d->path + " is locked by another process (" + d->path + ".lock)"
                : "the list of applications " + d->path + " cannot be locked: " + d->path + ".lock cannot be made (" +
                      (lock.error() == QLockFile::PermissionError ? "no permission" : "not a lock file") + ")");
    }
    std::vector<RegisteredApplication> entries;
    if (Status read = d->readAll(entries); !read.ok()) {
        // A list that cannot be read is not written over: what it holds is
        // the person's, and may be put right by hand.
        return Status(Status::Code::WriteFailed, read.message());
    }
    std::vector<RegisteredApplication> kept;
    bool changed = false;
    bool listed = false;
    for (RegisteredApplication& entry : entries) {
        if (entry.id() == application.id() && entry.store() != application.store() && storeIsThere(entry.store())) {
            // Another store, still there, under the same id: replacing it
            // would hide its decisions from the person's tools.
            return Status(Status::Code::Conflict, "'" + application.id() + "' is listed in " + d->path +
                                                      " with another store, " + entry.store() +
                                                      ", which is still there: " + application.store() +
                                                      " is not listed under that id");
        }
        if (entry.id() == application.id()) {
            changed = changed || entry.name() != application.name() || entry.store() != application.store();
            listed = true;
            kept.push_back(application);
        } else if (!storeIsThere(entry.store())) {
            Logger::getDefaultInstance()->logInfo("consentry: " + entry.id() + " is no longer listed in " + d->path +
                                                  ": its store " + entry.store() + " is gone");
            changed = true;
        } else {
            kept.push_back(std::move(entry));
        }
    }
    if (!listed) {
        kept.push_back(application);
        changed = true;
    }
    if (!changed) {
        return Status();
    }
    std::sort(kept.begin(), kept.end(), [](const RegisteredApplication& left, const RegisteredApplication& right) {
        return left.id() < right.id();
    });
    QSaveFile file(QString::fromStdString(d->path));
    const QByteArray bytes = serialized(kept);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() ||
        !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) || !file.commit()) {
        return Status(Status::Code::WriteFailed,
                      "cannot write the list of applications " + d->path + ": " + file.errorString().toStdString());
    }
    return Status();
}

Status ApplicationRegistry::read(std::vector<RegisteredApplication>& found) const
{
    std::vector<RegisteredApplication> entries;
    Status status = d->readAll(entries);
    found.clear();
    for (RegisteredApplication& entry : entries) {
        if (storeIsThere(entry.store())) {
            found.push_back(std::move(entry));
        }
    }
    return status;
}

Status ApplicationRegistry::find(const std::string& id, RegisteredApplication& found) const
{
    std::vector<RegisteredApplication> all;
    if (Status status = read(all); !status.ok()) {
        return status;
    }
    for (RegisteredApplication& entry : all) {
        if (entry.id() == id) {
            found = std::move(entry);
            return Status();
        }
    }
    return Status(Status::Code::NotFound, "no application '" + id + "' is listed in " + d->path);
}

}  // namespace consentry::engine
