// Where a policy's consent text lives and how it is read: one rule for the
// service, which sends the text, and for whoever later checks what a person
// was shown.
//
// The file is <DataPath>locale/<Language>/<name>.msg, with nothing added
// after the data path. The language and the name form the part below
// locale/, so a ".." component or a NUL (which would cut the name short)
// in either is refused: the file must stay inside the message folder. The
// text is the file's bytes up to its first NUL; only a regular file of at
// most mostTextFileBytes is read.
#ifndef CONSENTRY_HOST_CONSENTTEXTFILE_H
#define CONSENTRY_HOST_CONSENTTEXTFILE_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <QByteArray>

namespace consentry {

inline std::string consentTextPath(const std::string& dataPath, const std::string& language,
                                   const std::string& policyName)
{
    return dataPath + "locale/" + language + "/" + policyName + ".msg";
}

inline bool staysInMessageDirectory(const std::string& language, const std::string& policyName)
{
    if (language.find('\0') != std::string::npos || policyName.find('\0') != std::string::npos) {
        return false;
    }
    const std::string relative = language + "/" + policyName + ".msg";
    std::string::size_type begin = 0;
    while (true) {
        const std::string::size_type end = relative.find('/', begin);
        const std::string::size_type length = (end == std::string::npos ? relative.size() : end) - begin;
        if (relative.compare(begin, length, "..") == 0) {
            return false;
        }
        if (end == std::string::npos) {
            return true;
        }
        begin = end + 1;
    }
}

// The most that a consent text, a labels file or a host file may hold:
// words for a person to read, never a disk's worth.
constexpr qsizetype mostTextFileBytes = 4 * 1024 * 1024;

enum class SmallFileRead {
    Read,
    CannotOpen,  // missing, unreadable, or a folder
    Refused,     // not a regular file (a FIFO, a device, a socket), or too large
};

// Reads the regular file at `path` whole into `bytes`, at most `limit`
// bytes. Opened without blocking and judged on what was opened, so that a
// FIFO or a device can neither hang the reader nor feed it without end.
// `problem` says why when it is not Read; `opened`, when given, receives
// the opened file's status.
inline SmallFileRead readSmallFile(const std::string& path, qsizetype limit, QByteArray& bytes, std::string& problem,
                                   struct stat* opened = nullptr)
{
    bytes.clear();
    problem.clear();
    // Opened from the bytes of its path: a file name need not be valid
    // UTF-8, and no conversion to a QString and back would keep it so. A NUL
    // in the path would open another file.
    if (path.find('\0') != std::string::npos) {
        problem = "the path holds a NUL";
        return SmallFileRead::CannotOpen;
    }
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0) {
        problem = std::strerror(errno);
        return SmallFileRead::CannotOpen;
    }
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || S_ISDIR(status.st_mode)) {
        problem = S_ISDIR(status.st_mode) ? "a folder" : std::strerror(errno);
        ::close(descriptor);
        return SmallFileRead::CannotOpen;
    }
    if (opened != nullptr) {
        *opened = status;
    }
    const std::string most = std::to_string(limit / (1024 * 1024)) + " MiB";
    if (!S_ISREG(status.st_mode)) {
        problem = S_ISFIFO(status.st_mode)                             ? "a FIFO, not a regular file"
                  : S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode) ? "a device, not a regular file"
                                                                       : "not a regular file";
        ::close(descriptor);
        return SmallFileRead::Refused;
    }
    if (status.st_size > limit) {
        problem = "larger than " + most;
        ::close(descriptor);
        return SmallFileRead::Refused;
    }
    // It may grow while it is read: one byte past the limit says so.
    bytes.resize(static_cast<qsizetype>(status.st_size) + 1);
    qsizetype got = 0;
    while (true) {
        if (got == bytes.size()) {
            if (bytes.size() > limit) {
                break;
            }
            bytes.resize(std::min(limit + 1, bytes.size() * 2));
        }
        const ssize_t part = ::read(descriptor, bytes.data() + got, static_cast<std::size_t>(bytes.size() - got));
        if (part < 0 && errno == EINTR) {
            continue;
        }
        if (part <= 0) {
            break;  // a read error keeps what could be read, as before
        }
        got += part;
    }
    ::close(descriptor);
    bytes.truncate(got);
    if (got > limit) {
        bytes.clear();
        problem = "larger than " + most;
        return SmallFileRead::Refused;
    }
    return SmallFileRead::Read;
}

// Reads the consent text at `path` into `bytes`, cut at its first NUL.
inline SmallFileRead readConsentTextFile(const std::string& path, QByteArray& bytes, std::string& problem)
{
    const SmallFileRead read = readSmallFile(path, mostTextFileBytes, bytes, problem);
    const qsizetype firstNul = bytes.indexOf('\0');
    if (firstNul >= 0) {
        bytes.truncate(firstNul);
    }
    return read;
}

}  // namespace consentry

#endif
