#include "Language.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <QFileInfo>

#include "Options.h"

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
            if (isLanguageName(candidate) &&
                QFileInfo(QString::fromStdString(dataDirectory + "locale/" + candidate)).isDir()) {
                return candidate;
            }
        }
    }
    return "en";
}
