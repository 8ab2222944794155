// Where the demo finds its consent texts and keeps its decisions.
#ifndef CONSENTRY_DEMO_PATHS_H
#define CONSENTRY_DEMO_PATHS_H

#include <optional>
#include <string>

// `directory` ending in "/".
std::string withSeparator(std::string directory);
bool isDirectory(const std::string& path);
// The sample texts next to the build, else where an install puts them.
std::string defaultDataDirectory();
// The messages' language of the environment's locale, if it names one.
std::optional<std::string> languageFromEnvironment();
// $XDG_CONFIG_HOME/consentry/
std::string configFolder();
std::string defaultStoreFile();
// Where earlier versions kept the decisions, as an INI file.
std::string legacyIniFile();

#endif
