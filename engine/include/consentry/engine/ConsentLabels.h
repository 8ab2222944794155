// ConsentLabels: what the consent dialog and the console say, in the consent
// texts' language. English unless the language's labels.strings says
// otherwise; the values sent back never change with the language.
#ifndef CONSENTRY_ENGINE_CONSENTLABELS_H
#define CONSENTRY_ENGINE_CONSENTLABELS_H

#include <map>
#include <string>

#include "consentry/engine/EngineExport.h"

namespace consentry::engine {

// The choice a component offers, next to the others, for a policy whose
// settings offer a grant for this time only (ConsentStore::PolicySettings).
// Answered, the policy reads "Allow" in this process, and nothing is stored;
// receipts name it among the choices offered.
inline constexpr const char* onceChoice = "Allow (this time)";

struct ENGINE_EXPORT ConsentLabels {
    std::string choicePrompt = "Your choice:";
    std::string retry = "Please type a number from 1 to {count} or one of the choices.";
    std::string noAnswer = "(no answer: the policy stays undecided)";
    // The window title; {application} is the application's display name.
    std::string dialogTitle = "{application}: consent for {policy}";
    // Read by screen readers for each choice's button.
    std::string choiceDescription = "Answers the question with {choice}";
    std::string notRecorded = "Your answer was not sent, because its consent receipt could not be recorded:";
    std::string recording = "Recording your answer…";
    std::map<std::string, std::string> choiceLabels{{onceChoice, "Allow this time"}};  // value -> label

    // Reads `file`: UTF-8 lines "key=value" with the keys choice-prompt,
    // retry, no-answer, dialog-title, choice-description, not-recorded,
    // recording, choice-once (onceChoice's label) and choice.<VALUE>; '#'
    // starts a comment. A missing file or key keeps the
    // English text.
    static ConsentLabels load(const std::string& file);

    const std::string& labelFor(const std::string& value) const;
    // `text` with "{name}" replaced by `value`.
    static std::string filled(std::string text, const std::string& name, const std::string& value);
};

// `text` without the white space around it.
ENGINE_EXPORT std::string trimmedText(const std::string& text);

}  // namespace consentry::engine

#endif
