// TerminalSafe: the one form in which bytes from outside are shown, so that
// nothing a store, a message file or a name holds acts on a terminal or
// reorders what a person reads; the form is written out in
// consentry/engine/TerminalText.h. Shared by the service's log lines and the
// engine's terminalSafe(); not installed.
#ifndef CONSENTRY_HOST_TERMINALSAFE_H
#define CONSENTRY_HOST_TERMINALSAFE_H

#include <cstdio>
#include <string>

namespace consentry::terminal {

// The length of the valid UTF-8 sequence at `at` and its code point, or 0.
inline std::size_t decodeUtf8(const std::string& bytes, std::size_t at, char32_t& codePoint)
{
    const auto byte = [&](std::size_t index) {
        return static_cast<unsigned char>(bytes[index]);
    };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    } else if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2, codePoint = lead & 0x1f, minimum = 0x80;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3, codePoint = lead & 0x0f, minimum = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4, codePoint = lead & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    if (at + length > bytes.size()) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xc0) != 0x80) {
            return 0;
        }
        codePoint = (codePoint << 6) | (byte(at + i) & 0x3f);
    }
    // Overlong forms, surrogates and what lies past Unicode are not UTF-8.
    if (codePoint < minimum || (codePoint >= 0xd800 && codePoint <= 0xdfff) || codePoint > 0x10ffff) {
        return 0;
    }
    return length;
}

inline bool isEscapedCodePoint(char32_t codePoint)
{
    return (codePoint >= 0x80 && codePoint <= 0x9f) || codePoint == 0x061c || codePoint == 0x180e ||
           codePoint == 0x200b || codePoint == 0x200e || codePoint == 0x200f ||
           (codePoint >= 0x2028 && codePoint <= 0x202e) || (codePoint >= 0x2060 && codePoint <= 0x2064) ||
           (codePoint >= 0x2066 && codePoint <= 0x206f) || codePoint == 0xfeff ||
           (codePoint >= 0xfff9 && codePoint <= 0xfffb);
}

inline void appendByte(std::string& shown, unsigned char byte)
{
    char escape[5];
    std::snprintf(escape, sizeof escape, "\\x%02x", byte);
    shown += escape;
}

// Bytes made safe to show (consentry/engine/TerminalText.h says the form);
// `prose` keeps a consent text's line breaks and tabs, and drops its byte
// order mark.
inline std::string terminalSafe(const std::string& bytes, bool prose)
{
    std::string shown;
    shown.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        char32_t codePoint = 0;
        const std::size_t length = decodeUtf8(bytes, at, codePoint);
        if (length == 0) {
            appendByte(shown, static_cast<unsigned char>(bytes[at]));
            ++at;
            continue;
        }
        if (length == 1) {
            const char character = bytes[at];
            const bool lineBreak = character == '\n' || character == '\t' ||
                                   (character == '\r' && at + 1 < bytes.size() && bytes[at + 1] == '\n');
            if (prose && lineBreak) {
                shown += character;
            } else if (codePoint < 0x20 || codePoint == 0x7f) {
                appendByte(shown, static_cast<unsigned char>(character));
            } else if (!prose && character == '\\') {
                shown += "\\\\";
            } else {
                shown += character;
            }
        } else if (codePoint == 0xfeff && at == 0 && prose) {
            // A byte order mark: the file's encoding, not its words.
        } else if (isEscapedCodePoint(codePoint)) {
            char escape[12];
            std::snprintf(escape, sizeof escape, "\\u{%04X}", static_cast<unsigned>(codePoint));
            shown += escape;
        } else {
            shown.append(bytes, at, length);
        }
        at += length;
    }
    return shown;
}

// Whether a consent text gives a person anything to read.
inline bool hasReadableText(const std::string& consentText)
{
    for (std::size_t at = 0; at < consentText.size();) {
        char32_t codePoint = 0;
        const std::size_t length = decodeUtf8(consentText, at, codePoint);
        if (length == 0) {
            ++at;
            continue;
        }
        const bool blank = codePoint <= 0x20 || codePoint == 0x7f || isEscapedCodePoint(codePoint) ||
                           codePoint == 0xa0 || codePoint == 0xfffd || codePoint == 0xfeff ||
                           (codePoint >= 0x2000 && codePoint <= 0x200f) || codePoint == 0x3000;
        if (!blank) {
            return true;
        }
        at += length;
    }
    return false;
}

}  // namespace consentry::terminal

#endif
