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
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode);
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

namespace {

// The folders a locale name may have texts in, most particular first, as
// GNU gettext looks for them: "sr_RS.UTF-8@latin" gives sr_RS@latin,
// sr@latin, sr_RS and sr; "zh_TW" gives zh_TW and zh. The codeset is never
// part of a folder's name.
std::vector<std::string> foldersFor(const std::string& name)
{
    const std::size_t at = name.find('@');
    const std::string modifier = at == std::string::npos ? std::string() : name.substr(at);
    const std::string base = name.substr(0, std::min(name.find('.'), at));
    const std::size_t underscore = base.find('_');
    const std::string language = base.substr(0, underscore);
    std::vector<std::string> folders;
    const auto add = [&](const std::string& folder) {
        if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
            folders.push_back(folder);
        }
    };
    if (!modifier.empty()) {
        add(base + modifier);
        add(language + modifier);
    }
    add(base);
    add(language);
    return folders;
}

}  // namespace

std::string languageFromEnvironment(const std::string& dataDirectory)
{
    // The locale in force for messages: the first of these that is set.
    std::string locale;
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value != '\0') {
            locale = value;
            break;
        }
    }
    const std::string localeLanguage = locale.substr(0, locale.find_first_of("_.@"));
    if (locale.empty() || localeLanguage == "C" || localeLanguage == "POSIX") {
        return "en";  // and LANGUAGE is not read under the C locale, as GNU programs do
    }
    // LANGUAGE lists languages by preference; the first with texts wins,
    // each with its region and script before the language alone.
    std::vector<std::string> names;
    if (const char* preferred = std::getenv("LANGUAGE"); preferred != nullptr) {
        std::string list = preferred;
        for (std::size_t start = 0; start <= list.size();) {
            const std::size_t end = std::min(list.find(':', start), list.size());
            names.push_back(list.substr(start, end - start));
            start = end + 1;
        }
    }
    names.push_back(locale);
    for (const std::string& name : names) {
        for (const std::string& candidate : foldersFor(name)) {
            if (isLanguageName(candidate) && isDirectory(dataDirectory + "locale/" + candidate)) {
                return candidate;
            }
        }
    }
    return "en";
}

std::string configFolder()
{
    // The XDG rules: an XDG_CONFIG_HOME that is not absolute is ignored.
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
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
