/*
 * Forwards to the terminal helpers, turning the text kind into the flag they take: true for
 * ConsentText alone.
 */
#include "consentry/engine/TerminalText.h"

#include "TerminalSafe.h"

namespace consentry::engine {

std::string terminalSafe(const std::string& bytes, TerminalText kind)
{
    return terminal::terminalSafe(bytes, kind == TerminalText::ConsentText);
}

bool hasReadableText(const std::string& consentText)
{
    return terminal::hasReadableText(consentText);
}

}  // namespace consentry::engine
