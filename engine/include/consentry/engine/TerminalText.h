// TerminalText: bytes made safe to write to a terminal or a pipe, so that no
// consent text, policy name or value can move the cursor, erase or hide what
// was written before, change the terminal's state, or turn text around.
//
// One form for every writer (the console component and every listing):
// - a byte that is not part of valid UTF-8 is written as \xNN;
// - C0 controls and DEL are written as \xNN (a consent text keeps its line
//   breaks and tabs: "\n", "\r\n" and "\t");
// - C1 controls (U+0080 to U+009F) and the bidirectional overrides and
//   isolates (U+202A to U+202E, U+2066 to U+2069) are written as \u{NNNN};
// - in a name or a value, a backslash is written as \\, so that every
//   escape reads back unambiguously.
// Everything else, valid UTF-8 in any script, is written as it is.
#ifndef CONSENTRY_ENGINE_TERMINALTEXT_H
#define CONSENTRY_ENGINE_TERMINALTEXT_H

#include <string>

#include "consentry/engine/EngineExport.h"

namespace consentry::engine {

enum class TerminalText {
    ConsentText,  // prose: line breaks and tabs kept
    Field,        // a name or a value: one line, nothing kept
};

ENGINE_EXPORT std::string terminalSafe(const std::string& bytes, TerminalText kind);

// Whether a consent text gives a person anything to read: some character
// that is neither white space, a control character nor a byte that is not
// UTF-8. The components do not put an empty or unreadable text to anyone.
ENGINE_EXPORT bool hasReadableText(const std::string& consentText);

}  // namespace consentry::engine

#endif
