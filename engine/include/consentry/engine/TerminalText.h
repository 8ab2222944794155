// TerminalText: bytes made safe to show, so that no consent text, label,
// policy name or value can move the cursor, erase or hide what was written
// before, change the terminal's state, turn text around or hide a part of
// itself: what a person sees is what the bytes say.
//
// One form for every writer (the console component, every listing, and the
// dialog, which draws the same form and gives it to screen readers):
// - a byte that is not part of valid UTF-8 is written as \xNN;
// - C0 controls and DEL are written as \xNN (a consent text keeps its line
//   breaks and tabs: "\n", "\r\n" and "\t");
// - C1 controls (U+0080 to U+009F) are written as \u{NNNN};
// - so is every invisible character that reorders text or hides itself: the
//   bidirectional embeddings, overrides and isolates (U+202A to U+202E,
//   U+2066 to U+2069), the marks (U+200E, U+200F, U+061C), the line and
//   paragraph separators (U+2028, U+2029), the zero-width space, word joiner
//   and invisible operators (U+200B, U+2060 to U+2064), the deprecated
//   format characters (U+206A to U+206F), U+180E, U+FEFF (but at the very
//   start of a consent text, where it is an encoding's signature and is
//   dropped) and the annotation characters (U+FFF9 to U+FFFB). The zero-width
//   non-joiner and joiner (U+200C, U+200D) and the soft hyphen are kept:
//   Persian, the Indic scripts, emoji and hyphenation need them, and they
//   change no order;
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

CONSENTRY_ENGINE_EXPORT std::string terminalSafe(const std::string& bytes, TerminalText kind);

// Whether a consent text gives a person anything to read: some character
// that is neither white space, a control character nor a byte that is not
// UTF-8. The components do not put an empty or unreadable text to anyone.
CONSENTRY_ENGINE_EXPORT bool hasReadableText(const std::string& consentText);

}  // namespace consentry::engine

#endif
