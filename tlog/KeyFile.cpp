/*
 * Loads a signing key from its file, first making one if none is there and the caller allows it. A
 * new key is written, then read back through the same checks as an old one, so the key handed out
 * is the one on disk. Failures come back as a result with a sentence in `problem`.
 */
#include "KeyFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "TrustedPath.h"

namespace consentry::tlog {

namespace {

KeyFileResult readKey(const std::string& path, std::string& text, std::string& problem)
{
    const common::PathVerdict verdict = common::judgeFile(path, common::TrustedOwners::PersonOrMachine);
    if (!verdict.exists) {
        problem = "there is no key " + path;
        return KeyFileResult::Missing;
    }
    if (!verdict.problem.empty()) {
        problem = "the key " + path + " is not kept safe: " + verdict.problem;
        return KeyFileResult::Untrusted;
    }
    // O_NOFOLLOW refuses a symbolic link as the last part of the path, and O_NONBLOCK keeps a FIFO
    // put there from hanging the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        problem = "cannot read the key " + path + ": " + std::strerror(errno);
        return errno == ENOENT ? KeyFileResult::Missing : KeyFileResult::Failed;
    }
    struct stat status {};
    // Asks the open descriptor, not the path, so the file checked is the file read. Mode 0600
    // passes (0600 & 077 is 0); 0640 leaves 040 and is refused.
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid() ||
        (status.st_mode & 077) != 0) {
        ::close(fd);
        problem = "the key " + path + " is not a file of yours that only you can read (mode 0600)";
        return KeyFileResult::Untrusted;
    }
    char buffer[512];
    const ssize_t read = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    text.assign(buffer, read > 0 ? static_cast<std::size_t>(read) : 0);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return KeyFileResult::Ok;
}

KeyFileResult writeKey(const std::string& path, const std::string& text, std::string& problem)
{
    // For "/a/key" the folder judged is "/a"; for "/key" the slash is at 0, and the minimum length
    // of 1 keeps "/".
    const std::size_t slash = path.rfind('/');
    if (slash != std::string::npos) {
        const common::PathVerdict folder =
            common::judgeFolder(path.substr(0, std::max<std::size_t>(slash, 1)), common::TrustedOwners::PersonOrMachine);
        if (!folder.problem.empty()) {
            problem = "a key is not made in a folder that is not yours alone: " + folder.problem;
            return KeyFileResult::Untrusted;
        }
    }
    // O_EXCL lets just one of several racing programs create the file, and never overwrites a key.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        problem = "cannot make the key " + path + ": " + std::strerror(errno);
        return errno == EEXIST ? KeyFileResult::Ok : KeyFileResult::Failed;
    }
    const std::string line = text + "\n";
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && fsync(fd) == 0;
    ::close(fd);
    // A partial file must go: the next run would find it and take it for the key.
    if (!written) {
        ::unlink(path.c_str());
        problem = "cannot write the key " + path;
        return KeyFileResult::Failed;
    }
    return KeyFileResult::Ok;
}

}  // namespace

// `key` holds a value only when the result is Ok. `problem` may keep text from an earlier step
// even then, so callers must go by the result.
KeyFileResult loadKeyFile(const std::string& path, const std::string& name, unsigned char type, bool mayCreate,
                          std::optional<SigningKey>& key, std::string& problem)
{
    key.reset();
    std::string text;
    KeyFileResult result = readKey(path, text, problem);
    if (result == KeyFileResult::Missing && mayCreate) {
        const std::optional<SigningKey> made = SigningKey::generate(name, type);
        if (!made) {
            problem = "cannot make a key named " + name;
            return KeyFileResult::Invalid;
        }
        // Made by another program first (EEXIST): its key is the one.
        if ((result = writeKey(path, made->privateText(), problem)) != KeyFileResult::Ok) {
            return result;
        }
        result = readKey(path, text, problem);
    }
    if (result != KeyFileResult::Ok) {
        return result;
    }
    key = SigningKey::parse(text);
    // A readable key with another name or type is Invalid, and its file is left as it was.
    if (!key || key->name() != name || key->type() != type) {
        key.reset();
        problem = "the file " + path + " holds no key of " + name;
        return KeyFileResult::Invalid;
    }
    return KeyFileResult::Ok;
}

}  // namespace consentry::tlog
