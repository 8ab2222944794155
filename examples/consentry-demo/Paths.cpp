#include "Paths.h"

#include <unistd.h>

#include <cstdlib>
#include <vector>

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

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

std::string defaultDataDirectory()
{
    const std::string here = executableDirectory();
    for (const std::string& candidate : {here + "/messages/", here + "/" CONSENTRY_DEMO_INSTALLED_MESSAGES "/"}) {
        if (isDirectory(candidate + "locale")) {
            return QDir::cleanPath(QString::fromStdString(candidate)).toStdString() + "/";
        }
    }
    return here + "/messages/";
}

std::optional<std::string> languageFromEnvironment()
{
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value == nullptr || *value == '\0') {
            continue;
        }
        std::string locale(value);
        locale = locale.substr(0, locale.find_first_of("_.@"));
        if (!isLanguageName(locale) || locale == "C" || locale == "POSIX") {
            return std::nullopt;
        }
        return locale;
    }
    return std::nullopt;
}

std::string configFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation).toStdString() + "/consentry/";
}

std::string defaultStoreFile()
{
    return configFolder() + "consentry-demo.db";
}

std::string legacyIniFile()
{
    return configFolder() + "consentry-demo.ini";
}
