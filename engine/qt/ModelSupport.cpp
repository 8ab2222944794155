/*
 * Turns stored bytes into the text that item models show: escaped names and values, local times,
 * translated words and the host's labels for policies. A word or policy without a known wording
 * falls back to its own escaped bytes. The functions keep no state; PolicyNames reads its two
 * label sets when constructed and only looks them up afterwards.
 */
#include "ModelSupport.h"

#include <QCoreApplication>
#include <QLocale>

#include "consentry/engine/ConsentModels.h"
#include "consentry/engine/ConsentReceipt.h"
#include "consentry/engine/ConsentStore.h"
#include "consentry/engine/TerminalText.h"

namespace consentry::models {

using consentry::engine::DecisionsModel;
using consentry::engine::terminalSafe;
using consentry::engine::TerminalText;

QString field(const std::string& bytes)
{
    return QString::fromStdString(terminalSafe(bytes, TerminalText::Field));
}

// A time that cannot be parsed becomes an invalid QDateTime, which shownTime() shows as empty
// text. The result stays in UTC; only shownTime() converts it to local time.
QDateTime receiptTime(const std::string& time)
{
    const std::optional<std::int64_t> milliseconds = consentry::engine::recordTimeMillisecondsOf(time);
    return milliseconds ? QDateTime::fromMSecsSinceEpoch(*milliseconds, Qt::UTC) : QDateTime();
}

QString shownTime(const QDateTime& when)
{
    return when.isValid() ? QLocale().toString(when.toLocalTime(), QLocale::ShortFormat) : QString();
}

namespace {

struct ShownWord {
    const char* word;
    const char* shown;
};
// QT_TRANSLATE_NOOP only marks the strings for extraction; shownWord() translates them at each
// call, so its context must stay the same as here.
const ShownWord shownWords[] = {
    {"Allow", QT_TRANSLATE_NOOP("ConsentModels", "Allow")},
    {"Deny", QT_TRANSLATE_NOOP("ConsentModels", "Deny")},
    {"Prompt", QT_TRANSLATE_NOOP("ConsentModels", "Prompt")},
    {"given", QT_TRANSLATE_NOOP("ConsentModels", "given")},
    {"refused", QT_TRANSLATE_NOOP("ConsentModels", "refused")},
    {"dismissed", QT_TRANSLATE_NOOP("ConsentModels", "dismissed")},
    {"withdrawn", QT_TRANSLATE_NOOP("ConsentModels", "withdrawn")},
    {"answered", QT_TRANSLATE_NOOP("ConsentModels", "answered")},
    {"expired", QT_TRANSLATE_NOOP("ConsentModels", "expired")},
    {"not-applied", QT_TRANSLATE_NOOP("ConsentModels", "not applied")},
    {"once", QT_TRANSLATE_NOOP("ConsentModels", "this time only")},
};

}  // namespace

QString shownWord(const std::string& bytes)
{
    for (const ShownWord& known : shownWords) {
        // The match is exact: "Allow" is translated, "allow" goes to field().
        if (bytes == known.word) {
            return QCoreApplication::translate("ConsentModels", known.shown);
        }
    }
    return field(bytes);
}

QString sourceText(ConsentDecision::Source source)
{
    // Has no default, so a compiler can warn when a new source is not handled.
    switch (source) {
        case ConsentDecision::Source::Person:
            return DecisionsModel::tr("You");
        case ConsentDecision::Source::Administrator:
            return DecisionsModel::tr("Your administrator");
        case ConsentDecision::Source::ThisTime:
            return DecisionsModel::tr("You, this time only");
        case ConsentDecision::Source::Undecided:
            break;
    }
    return DecisionsModel::tr("Not decided");
}

PolicyNames::PolicyNames(ConsentClient& client)
{
    // The folder is joined without a separator, so dataDirectory() has to end in a slash. For the
    // language "de" the first file is locale/de/labels.strings below it.
    const std::string folder = client.store().settings().dataDirectory() + "locale/";
    language =
        consentry::engine::ConsentLabels::load(folder + client.store().settings().language() + "/labels.strings");
    english = consentry::engine::ConsentLabels::load(folder + "en/labels.strings");
}

QString PolicyNames::shown(const std::string& policyName) const
{
    // Getting the name itself back counts as having no label, so English is tried next; if that
    // has none either, the policy's own name is shown.
    const std::string& named = language.policyLabel(policyName);
    return field(named == policyName ? english.policyLabel(policyName) : named);
}

}  // namespace consentry::models
