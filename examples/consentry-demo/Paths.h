// Where the demo finds its consent texts and keeps its decisions.
#ifndef CONSENTRY_DEMO_PATHS_H
#define CONSENTRY_DEMO_PATHS_H

#include <optional>
#include <string>

// `directory` ending in "/".
std::string withSeparator(std::string directory);
bool isDirectory(const std::string& path);
// Whether something other than a folder is at `path` (a FIFO too, so that
// reading it can refuse it with the reason).
bool isThere(const std::string& path);
// The sample texts next to the build, else where an install puts them.
std::string defaultDataDirectory();
// $XDG_CONFIG_HOME/consentry/ when XDG_CONFIG_HOME is absolute, else
// $HOME/.config/consentry/. Throws std::runtime_error when neither is usable.
std::string configFolder();
std::string defaultStoreFile(const std::string& application);
// Where earlier versions kept the decisions, as an INI file.
std::string legacyIniFile();

#endif
