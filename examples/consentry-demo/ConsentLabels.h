// ConsentLabels: what the demo's user-interface components say, in the
// consent texts' language. English unless the language's labels.strings
// says otherwise; the values sent back never change with the language.
#ifndef CONSENTRY_DEMO_CONSENTLABELS_H
#define CONSENTRY_DEMO_CONSENTLABELS_H

#include <map>
#include <string>

struct ConsentLabels {
    std::string choicePrompt = "Your choice:";
    std::string retry = "Please type a number from 1 to {count} or one of the choices.";
    std::string noAnswer = "(no answer: the policy stays undecided)";
    std::string dialogTitle = "Consent: {policy}";
    std::map<std::string, std::string> choiceLabels;  // value -> label

    // Reads `file`: UTF-8 lines "key=value" with the keys choice-prompt,
    // retry, no-answer, dialog-title and choice.<VALUE>; '#' starts a
    // comment. A missing file or key keeps the English text.
    static ConsentLabels load(const std::string& file);

    const std::string& labelFor(const std::string& value) const;
    // `text` with "{name}" replaced by `value`.
    static std::string filled(std::string text, const std::string& name, const std::string& value);
};

// `text` without the white space around it.
std::string trimmedText(const std::string& text);

#endif
