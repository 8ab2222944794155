/*
 * Works out the demo's paths from two sources: the running executable's folder for the consent
 * texts, the environment for the decision store. The database and the old INI file are both named
 * through configFolder(), so its exception reaches callers of either. Nothing here creates a file
 * or folder.
 */
#include "Paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include <QDir>
#include <QFileInfo>

#include "Options.h"

namespace {

std::string executableDirectory()
{
    std::vector<char> buffer(4096);
    const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (length <= 0) {
        return ".";
    }
    return QFileInfo(QString::fromLocal8Bit(buffer.data(), length)).absolutePath().toStdString();
}

}  // namespace

std::string withSeparator(std::string directory)
{
    if (directory.empty() || directory.back() != '/') {
        directory += '/';
    }
    return directory;
}

bool isDirectory(const std::string& path)
{
    return QFileInfo(QString::fromStdString(path)).isDir();
}

bool isThere(const std::string& path)
{
    // stat follows symbolic links, so a dangling link counts as not there.
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode);
}

std::string defaultDataDirectory()
{
    const std::string here = executableDirectory();
    for (const std::string& candidate : {here + "/messages/", here + "/" CONSENTRY_DEMO_INSTALLED_MESSAGES "/"}) {
        if (isDirectory(candidate + "locale")) {
            // cleanPath drops the trailing slash, so it is put back.
            return QDir::cleanPath(QString::fromStdString(candidate)).toStdString() + "/";
        }
    }
    // Neither candidate holds a locale folder; callers still get a path, which may not exist.
    return here + "/messages/";
}

std::string configFolder()
{
    // The XDG rules: an XDG_CONFIG_HOME that is not absolute is ignored.
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    // An empty value fails this test as well and falls through to HOME.
    if (configHome != nullptr && configHome[0] == '/') {
        return std::string(configHome) + "/consentry/";
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
        throw std::runtime_error(
            "no folder for the decision store: HOME is not set to an absolute path (set HOME or "
            "XDG_CONFIG_HOME, or name the database with --config)");
    }
    return std::string(home) + "/.config/consentry/";
}

std::string defaultStoreFile(const std::string& application)
{
    return configFolder() + application + ".db";
}

std::string legacyIniFile()
{
    return configFolder() + "consentry-demo.ini";
}
