// Where a policy's consent text lives and how it is read: one rule for the
// service, which sends the text, and for whoever later checks what a person
// was shown.
//
// The file is <DataPath>locale/<Language>/<name>.msg, with nothing added
// after the data path. The language and the name form the part below
// locale/, so a ".." component or a NUL (which would cut the name short)
// in either is refused: the file must stay inside the message folder. The
// text is the file's bytes up to its first NUL.
#ifndef CONSENTRY_HOST_CONSENTTEXTFILE_H
#define CONSENTRY_HOST_CONSENTTEXTFILE_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <QByteArray>
#include <QFile>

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

// Reads the file at `path` whole into `bytes`, cut at its first NUL. False
// when it cannot be opened.
inline bool readConsentTextFile(const std::string& path, QByteArray& bytes)
{
    // Opened from the bytes of its path: a file name need not be valid
    // UTF-8, and no conversion to a QString and back would keep it so. A NUL
    // in the path would open another file.
    if (path.find('\0') != std::string::npos) {
        return false;
    }
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        return false;
    }
    struct stat status {};
    QFile file;
    if (::fstat(descriptor, &status) != 0 || S_ISDIR(status.st_mode) ||
        !file.open(descriptor, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(descriptor);
        return false;
    }
    bytes = file.readAll();
    file.close();
    const qsizetype firstNul = bytes.indexOf('\0');
    if (firstNul >= 0) {
        bytes.truncate(firstNul);
    }
    return true;
}

}  // namespace consentry

#endif
