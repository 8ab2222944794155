// ConsentSettings: the host's settings of a ConsentStore, reached through
// ConsentStore::settings(), as long as the store lives: where its consent
// texts are, the language, the choices a person is offered, and each
// policy's settings (validity, re-consent, a grant for this time). The store
// answers "Directories/DataPath" and "Locale/Language" from them and never
// writes them into the decision store. Read without a lock on every lookup;
// a change may come from any thread.
#ifndef CONSENTRY_ENGINE_CONSENTSETTINGS_H
#define CONSENTRY_ENGINE_CONSENTSETTINGS_H

#include <chrono>
#include <string>
#include <vector>

#include "consentry/engine/ConsentStore.h"
#include "consentry/engine/EngineExport.h"
#include "consentry/engine/PolicyRules.h"
#include "consentry/engine/Status.h"

namespace consentry::engine {

class CONSENTRY_ENGINE_EXPORT ConsentSettings {
public:
    using PolicySettings = consentry::engine::PolicySettings;

    ~ConsentSettings();
    ConsentSettings(const ConsentSettings&) = delete;
    ConsentSettings& operator=(const ConsentSettings&) = delete;

    // The folder holding locale/<language>/<name>.msg; a "/" is added when
    // it does not end in one.
    void setDataDirectory(std::string directory);
    void setLanguage(std::string language);
    // The values a person may answer with, in the order offered. Invalid,
    // changing nothing, for choices that checkChoices() refuses.
    Status setChoices(std::vector<std::string> choices);
    // Why `choices` cannot be offered (Invalid), or Ok: none may be empty,
    // given twice, or equal a value that already means something else:
    // "Prompt" (undecided) and onceChoice (the grant for this time, which
    // a component tells the store of apart from the value it answers).
    static Status checkChoices(const std::vector<std::string>& choices);
    // Where the SDK's own texts are looked for first, translated
    // (consentry_<language>.qm; see ConsentLabels::forQuestion()); "" (the
    // default) for the installed translations and the built-in ones.
    void setTranslationsDirectory(std::string directory);
    std::string translationsDirectory() const;
    std::string dataDirectory() const;
    std::string language() const;
    std::vector<std::string> choices() const;
    // <data folder>locale/<language>/labels.strings
    std::string labelsFile() const;

    // The settings of `policyName`: its own, else the defaults (none
    // offered, no validity, no re-consent).
    void setPolicySettings(const std::string& policyName, PolicySettings settings);
    void setDefaultPolicySettings(PolicySettings settings);
    PolicySettings policySettings(const std::string& policyName) const;
    // What a component offers for `policyName`: choices(), and onceChoice
    // when its settings offer it.
    std::vector<std::string> choicesFor(const std::string& policyName) const;
    // How long a grant for this time lasts at most, while the process runs
    // (16 hours unless set).
    void setOnceLimit(std::chrono::seconds limit);
    // What a grant for this time answers: the first of choices() unless set
    // (Allow of Allow and Deny, Yes of Yes and No).
    void setOnceValue(std::string value);
    std::string onceValue() const;

private:
    friend class ConsentStore;
    CONSENTRY_ENGINE_NO_EXPORT explicit ConsentSettings(ConsentStore::Private& store);

    ConsentStore::Private* const d;
};

}  // namespace consentry::engine

#endif
