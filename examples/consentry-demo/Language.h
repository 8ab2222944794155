// The consent texts' language from the environment, for the demo and the
// bus service alike.
#ifndef CONSENTRY_DEMO_LANGUAGE_H
#define CONSENTRY_DEMO_LANGUAGE_H

#include <string>

// The messages' language, the GNU way: the first language of LANGUAGE that
// has texts in `dataDirectory`, else the locale's (LC_ALL, LC_MESSAGES,
// LANG), else "en"; under the C locale, "en".
std::string languageFromEnvironment(const std::string& dataDirectory);

#endif
