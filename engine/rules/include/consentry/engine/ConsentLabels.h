// ConsentLabels: what the consent dialog and the console say, in the consent
// texts' language: the SDK's own texts (the title, the prompts, the busy and
// failure texts, "Allow this time") translated with Qt Linguist, and the
// host's labels of its choices from the language's labels.strings. The
// values sent back never change with the language.
#ifndef CONSENTRY_ENGINE_CONSENTLABELS_H
#define CONSENTRY_ENGINE_CONSENTLABELS_H

#include <memory>
#include <string>
#include <vector>

#include "consentry/engine/EngineExport.h"
#include "consentry/engine/Status.h"

namespace consentry::engine {

// The choice a component offers, next to the others, for a policy whose
// settings offer a grant for this time only (ConsentStore::PolicySettings).
// Answered, the policy reads "Allow" in this process, and nothing is stored;
// receipts name it among the choices offered.
inline constexpr const char* onceChoice = "Allow (this time)";

// A value: copies are independent. Its texts are kept behind a pointer, so
// that a label added later changes nothing of its size.
class CONSENTRY_ENGINE_EXPORT ConsentLabels {
public:
    // The English texts.
    ConsentLabels();
    ConsentLabels(const ConsentLabels& other);
    ConsentLabels(ConsentLabels&& other) noexcept;
    ConsentLabels& operator=(const ConsentLabels& other);
    ConsentLabels& operator=(ConsentLabels&& other) noexcept;
    ~ConsentLabels();

    // Reads `file`: UTF-8 lines "key=value" with the keys of set(); '#'
    // starts a comment. A missing file or key keeps the English text. A file
    // that is not a regular file (a FIFO, a device) or is larger than 4 MiB
    // is not read: `status` says so (Unavailable), and the texts stay
    // English.
    static ConsentLabels load(const std::string& file, Status& status);
    // The same, for a caller that takes the English texts for such a file.
    static ConsentLabels load(const std::string& file);
    // The labels of a question in `language` offering `choices`, with the
    // consent texts below `dataDirectory` (which ends in "/"): the SDK's own
    // texts from its translation into the language (consentry_<language>.qm,
    // looked for in `translationsFolder` when given, then where the SDK
    // installed its translations, then among those built in), with the
    // host's locale/<language>/labels.strings over them. An SDK text that
    // neither gives is English alone (the host's translated choices stay);
    // when a choice's label is lacking, the whole set is English (with the
    // host's English labels, locale/en/labels.strings, for its choices), so
    // that the choices never read in two languages. `missing` (when given)
    // names what was lacking. `status` as for load(), for either file.
    static ConsentLabels forQuestion(const std::string& dataDirectory, const std::string& language,
                                     const std::vector<std::string>& choices, const std::string& translationsFolder,
                                     Status& status, std::string* missing = nullptr);

    // Sets the text of `key`: choice-prompt, retry, no-answer, dialog-title,
    // choice-description, not-recorded, recording, decided-elsewhere,
    // choice-once (onceChoice's label), choice.<VALUE> (a choice's label) or
    // policy.<NAME> (the name the host gives a policy, shown for it in
    // titles, messages and the person's lists). False for another key.
    bool set(const std::string& key, const std::string& text);

    const std::string& choicePrompt() const;  // "Your choice:"
    // {count} is the number of choices.
    const std::string& retry() const;
    const std::string& noAnswer() const;
    // The window title ("Consent for {policy}": the platform adds the
    // application's display name); {application} is that name,
    // {policy} the policy's name (policyLabel()).
    const std::string& dialogTitle() const;
    // Read by screen readers for each choice's button; {choice} its label.
    const std::string& choiceDescription() const;
    const std::string& notRecorded() const;
    const std::string& recording() const;
    // Said when an open question closes because its policy was decided
    // elsewhere; {policy} is the policy's name (policyLabel()), {value} what
    // it reads now.
    const std::string& decidedElsewhere() const;
    // The label of a choice's value; the value itself when it has none.
    const std::string& labelFor(const std::string& value) const;
    // The host's name for a policy; the policy's own name when it gave none.
    const std::string& policyLabel(const std::string& policyName) const;

    // What these labels show a person asked to choose among `choices`, as
    // receipts keep it (hashed, in the hashed record): a line
    // "choice.<VALUE>=<label>" for each choice in order ("choice-once=" for
    // onceChoice), then "choice-prompt=" and "choice-description=" lines, in
    // the form load() reads.
    std::string shownFor(const std::vector<std::string>& choices) const;

    // `text` with "{name}" replaced by `value`.
    static std::string filled(std::string text, const std::string& name, const std::string& value);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

CONSENTRY_ENGINE_EXPORT std::string trimmedText(const std::string& text);

}  // namespace consentry::engine

#endif
