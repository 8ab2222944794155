/*
 * Walks a path from the root one component at a time and reports the first one that may not be
 * relied on. The names still to visit wait in a queue: splitInto() fills it from the path, and a
 * link's target is put at its front, so what a link leads to is judged by the same loop. judge()
 * holds the walk, and judgeFolder() and judgeFile() differ only in what they ask of the end.
 * whyUntrusted() applies the same owner and mode tests to a status the caller already has, without
 * looking at the path.
 */
#include "TrustedPath.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

namespace consentry::common {

namespace {

// Links followed before the path is called a loop, as the kernel does.
constexpr int mostLinks = 40;

std::string ownerRule(TrustedOwners owners)
{
    return owners == TrustedOwners::MachineOnly ? "not root"
                                                : "neither root nor you (user " + std::to_string(::geteuid()) + ")";
}

bool trustedOwner(uid_t owner, TrustedOwners owners)
{
    return owner == 0 || (owners == TrustedOwners::PersonOrMachine && owner == ::geteuid());
}

bool writableByOthers(const struct stat& status)
{
    return (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// "/a//b/./c" gives a, b, c. ".." is kept as a component, since what it means depends on the
// folder the walk has reached once links are followed.
void splitInto(const std::string& path, std::deque<std::string>& components, bool atFront)
{
    std::vector<std::string> parts;
    std::string::size_type begin = 0;
    while (begin <= path.size()) {
        const std::string::size_type end = path.find('/', begin);
        const std::string part = path.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        if (end == std::string::npos) {
            break;
        }
        begin = end + 1;
    }
    components.insert(atFront ? components.begin() : components.end(), parts.begin(), parts.end());
}

std::string joined(const std::string& folder, const std::string& name)
{
    return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string parentOf(const std::string& folder)
{
    // "/a/b" gives "/a"; "/a" and "/" both give "/", so ".." cannot climb above the root.
    const std::string::size_type slash = folder.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : folder.substr(0, slash);
}

PathVerdict judge(const std::string& path, TrustedOwners owners, bool endIsFolder)
{
    PathVerdict verdict;
    std::deque<std::string> components;
    if (path.empty() || path.front() != '/') {
        char here[4096];
        // A relative path is judged from the root as well, so the folders that lead to the current
        // folder must pass too.
        if (::getcwd(here, sizeof here) == nullptr) {
            verdict.problem = std::string("the current folder cannot be named: ") + std::strerror(errno);
            return verdict;
        }
        splitInto(here, components, false);
    }
    splitInto(path, components, false);
    std::string current = "/";
    struct stat status {};
    if (::lstat("/", &status) != 0) {
        verdict.problem = std::string("/ cannot be read: ") + std::strerror(errno);
        return verdict;
    }
    bool currentOpenToOthers = false;  // the folder `current` is sticky and writable by others
    int links = 0;
    // Leaves `resolved` at the component that was refused, not at the end of the path.
    const auto refuse = [&verdict](const std::string& what, const std::string& why) {
        verdict.resolved = what;
        verdict.problem = what + " is " + why;
        return verdict;
    };
    // The root folder is judged like any other.
    if (!trustedOwner(status.st_uid, owners)) {
        return refuse("/", "owned by user " + std::to_string(status.st_uid) + ", " + ownerRule(owners));
    }
    while (!components.empty()) {
        const std::string name = components.front();
        components.pop_front();
        if (name == "..") {
            current = parentOf(current);
            // The flag belongs to the folder being left, so it is read afresh for the parent; a
            // stale one would misjudge the next link.
            currentOpenToOthers = ::lstat(current.c_str(), &status) == 0 && writableByOthers(status);
            continue;
        }
        const std::string next = joined(current, name);
        if (::lstat(next.c_str(), &status) != 0) {
            // Only a missing component ends the walk without a problem: `exists` stays false and
            // the names left over are appended unjudged.
            if (errno != ENOENT) {
                verdict.problem = next + " cannot be read: " + std::strerror(errno);
                return verdict;
            }
            // Missing: what is not there decides nothing yet.
            verdict.resolved = next;
            for (const std::string& rest : components) {
                verdict.resolved = joined(verdict.resolved, rest);
            }
            return verdict;
        }
        const bool last = components.empty();
        if (S_ISLNK(status.st_mode)) {
            // Counted over the whole walk, not for one link: 40 links are followed and the 41st
            // ends it, which is what stops two links that name each other.
            if (++links > mostLinks) {
                verdict.problem = path + " cannot be followed: too many links";
                return verdict;
            }
            // In a folder others may write, a link of theirs could lead
            // anywhere they like.
            if (currentOpenToOthers && !trustedOwner(status.st_uid, owners)) {
                return refuse(next, "a link owned by user " + std::to_string(status.st_uid) + ", " + ownerRule(owners) +
                                        ", in a folder others may write");
            }
            // readlink() cuts a long target short without saying so. One spare byte shows it: a
            // 10-byte target gets an 11-byte buffer, and 11 bytes read mean that the link grew
            // since lstat(). A size of 0, as some /proc links report, gets 4097.
            std::vector<char> target(static_cast<std::size_t>(status.st_size > 0 ? status.st_size : 4096) + 1);
            const ssize_t length = ::readlink(next.c_str(), target.data(), target.size());
            if (length < 0 || static_cast<std::size_t>(length) >= target.size()) {
                verdict.problem = next + " cannot be followed: " + std::strerror(errno);
                return verdict;
            }
            const std::string leadsTo(target.data(), static_cast<std::size_t>(length));
            // A relative target goes on from the folder that holds the link, so `current` is left
            // alone in that case.
            if (leadsTo.front() == '/') {
                current = "/";
                currentOpenToOthers = false;
            }
            splitInto(leadsTo, components, true);
            continue;
        }
        if (!trustedOwner(status.st_uid, owners)) {
            return refuse(next, "owned by user " + std::to_string(status.st_uid) + ", " + ownerRule(owners));
        }
        if (S_ISDIR(status.st_mode)) {
            // The folder that must be closed even when sticky is the end itself for judgeFolder(),
            // and the one with a single name left after it for judgeFile(). With /tmp at mode
            // 1777, judgeFile("/tmp/x") is refused at /tmp, while judgeFolder("/tmp/x") passes
            // /tmp and goes on to judge x.
            const bool closingFolder = last ? endIsFolder : components.size() == 1 && !endIsFolder;
            if (writableByOthers(status) && (closingFolder || (status.st_mode & S_ISVTX) == 0)) {
                return refuse(next, "writable by group or others");
            }
            current = next;
            currentOpenToOthers = writableByOthers(status);
            continue;
        }
        if (!last || endIsFolder) {
            return refuse(next, "not a folder");
        }
        current = next;
    }
    // `status` still describes the last component looked at, or the root when the path was "/".
    verdict.mode = status.st_mode;
    verdict.owner = status.st_uid;
    verdict.exists = true;
    verdict.resolved = current;
    return verdict;
}

}  // namespace

std::string whyUntrusted(const struct stat& status, TrustedOwners owners)
{
    if (!trustedOwner(status.st_uid, owners)) {
        return "owned by user " + std::to_string(status.st_uid) + ", " + ownerRule(owners);
    }
    if (writableByOthers(status)) {
        return "writable by group or others";
    }
    return "";
}

PathVerdict judgeFolder(const std::string& path, TrustedOwners owners)
{
    return judge(path, owners, true);
}

PathVerdict judgeFile(const std::string& path, TrustedOwners owners)
{
    return judge(path, owners, false);
}

}  // namespace consentry::common
