// What the engine's item models share (ConsentModels.cpp): how they show a
// field, a time, the SDK's own words and the host's names of its policies.
// Internal: in no installed header, and outside the engine's exported names.
#ifndef CONSENTRY_ENGINE_MODELSUPPORT_H
#define CONSENTRY_ENGINE_MODELSUPPORT_H

#include <string>

#include <QDateTime>
#include <QString>

#include "consentry/engine/ConsentClient.h"
#include "consentry/engine/ConsentLabels.h"

namespace consentry::models {

using consentry::engine::ConsentClient;
using consentry::engine::ConsentDecision;

// A name or a value as a person sees it: nothing in it can hide or turn
// text around.
QString field(const std::string& bytes);
QDateTime receiptTime(const std::string& time);
QString shownTime(const QDateTime& when);
// The words of the values and events the SDK itself names, in the
// person's language (context "ConsentModels"); any other value as its bytes
// read (escaped as every field is). The roles keep the values themselves.
QString shownWord(const std::string& bytes);
QString sourceText(ConsentDecision::Source source);

// The names the host gives its policies (policy.<NAME> in the labels.strings
// of the client's language, else of English), read once for a load of
// rows; a policy it names not is shown by its own name.
class PolicyNames {
public:
    PolicyNames() = default;
    explicit PolicyNames(ConsentClient& client);

    // The policy as a person sees it, escaped as every field is.
    QString shown(const std::string& policyName) const;

private:
    consentry::engine::ConsentLabels language;
    consentry::engine::ConsentLabels english;
};

}  // namespace consentry::models

#endif
