/*
 * Holds the wording of a consent question and fills it in layers: the built-in English texts, then
 * the SDK's translation, then the host's labels file, each laid over the one before through the
 * same key lookup. Building the labels for a question also checks which texts the last two layers
 * left in English. Missing SDK texts are tolerated and reported, but one missing choice label
 * turns the whole set to English. The getters and label lookups then serve the finished set, and a
 * plain-text rendering of it can go into a receipt.
 */
#include "consentry/engine/ConsentLabels.h"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include <QByteArray>
#include <QCoreApplication>
#include <QTranslator>

#include "ConsentTextFile.h"

namespace consentry::engine {

// Text made of blanks alone gives an empty string. In " ab\r" the first kept character is at 1 and
// the last at 2, so 2 - 1 + 1 = 2 characters are returned.
std::string trimmedText(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return std::string();
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

namespace {

// The SDK's own texts, in English, under the keys a labels file sets them
// with; translated in the context "ConsentLabels".
struct OwnText {
    const char* key;
    // Also the source text that QTranslator looks a translation up by: a changed word here no
    // longer matches translations made from the old wording.
    const char* english;
};
// Each key must be one that ConsentLabels::set knows, since the constructor does not look at its
// result. QT_TRANSLATE_NOOP only marks the text for extraction; forQuestion does the translating.
const OwnText ownTexts[] = {
    {"choice-prompt", QT_TRANSLATE_NOOP("ConsentLabels", "Your choice:")},
    {"retry", QT_TRANSLATE_NOOP("ConsentLabels", "Please type a number from 1 to {count} or one of the choices.")},
    {"no-answer", QT_TRANSLATE_NOOP("ConsentLabels", "(no answer: the policy stays undecided)")},
    // The platform adds the application's display name to every window
    // title ("... — StatsApp"): the title does not name it again.
    {"dialog-title", QT_TRANSLATE_NOOP("ConsentLabels", "Consent for {policy}")},
    {"choice-description", QT_TRANSLATE_NOOP("ConsentLabels", "Answers the question with {choice}")},
    {"not-recorded", QT_TRANSLATE_NOOP("ConsentLabels",
                                       "Your answer was not sent, because its consent receipt could not be recorded:")},
    {"recording", QT_TRANSLATE_NOOP("ConsentLabels", "Recording your answer…")},
    {"decided-elsewhere", QT_TRANSLATE_NOOP("ConsentLabels",
                                            "The question about {policy} was answered elsewhere (in another window or"
                                            " program): it reads {value} now.")},
    {"choice-once", QT_TRANSLATE_NOOP("ConsentLabels", "Allow this time")},
};

// An empty language and the "C" locale count as English. "en_GB" and "en-US" match by prefix,
// while a longer code such as "enm" does not.
bool isEnglish(const std::string& language)
{
    return language.empty() || language == "C" || language == "en" || language.rfind("en_", 0) == 0 ||
           language.rfind("en-", 0) == 0;
}

// The SDK's translation into `language`: from `folder` when given, then
// where it was installed, then the one built in.
bool loadTranslation(QTranslator& translator, const std::string& language, const std::string& folder)
{
    // The language becomes part of a file name, so one holding a slash or ".." is turned down and
    // the lookup stays inside the given folders.
    if (language.find('/') != std::string::npos || language.find("..") != std::string::npos) {
        return false;
    }
    const QString name = QStringLiteral("consentry_") + QString::fromStdString(language);
    for (const QString& where : {QString::fromStdString(folder), QStringLiteral(CONSENTRY_TRANSLATIONSDIR),
                                 QStringLiteral(":/consentry/translations")}) {
        // The first folder that yields a translation wins. QTranslator::load also tries shortened
        // names, so "de_AT" can be served by consentry_de in one folder before the next folder is
        // looked at.
        if (!where.isEmpty() && translator.load(name, where)) {
            return true;
        }
    }
    return false;
}

}  // namespace

struct CONSENTRY_ENGINE_NO_EXPORT ConsentLabels::Private {
    std::string choicePrompt;
    std::string retry;
    std::string noAnswer;
    std::string dialogTitle;
    std::string choiceDescription;
    std::string notRecorded;
    std::string recording;
    std::string decidedElsewhere;
    std::map<std::string, std::string> choiceLabels;  // value -> label
    std::map<std::string, std::string> policyLabels;  // policy -> the host's name for it

    // Reads `file` over the texts here, noting in `keys` what it set.
    Status read(ConsentLabels& labels, const std::string& file, std::set<std::string>* keys);
};

// Starting from the English texts means that whatever a translation or a labels file leaves out
// still has wording to show.
ConsentLabels::ConsentLabels() : d(std::make_unique<Private>())
{
    for (const OwnText& text : ownTexts) {
        set(text.key, text.english);
    }
}
ConsentLabels::ConsentLabels(const ConsentLabels& other) : d(std::make_unique<Private>(*other.d)) {}
// Swaps with a fresh Private instead of taking the pointer, so the moved-from object still has a
// valid, though blank, `d` that its methods can use.
ConsentLabels::ConsentLabels(ConsentLabels&& other) noexcept : d(std::make_unique<Private>())
{
    d.swap(other.d);
}
ConsentLabels& ConsentLabels::operator=(const ConsentLabels& other)
{
    *d = *other.d;
    return *this;
}
// The two objects trade contents: `other` ends up with the texts this one had.
ConsentLabels& ConsentLabels::operator=(ConsentLabels&& other) noexcept
{
    d.swap(other.d);
    return *this;
}
ConsentLabels::~ConsentLabels() = default;

// The one place where keys are mapped to texts, used for the built-in texts, translations and
// labels files alike. It returns false, changing nothing, for a key it does not know, which lets
// `read` pass over unknown lines.
bool ConsentLabels::set(const std::string& key, const std::string& text)
{
    const std::map<std::string, std::string*> texts = {{"choice-prompt", &d->choicePrompt},
                                                       {"retry", &d->retry},
                                                       {"no-answer", &d->noAnswer},
                                                       {"dialog-title", &d->dialogTitle},
                                                       {"choice-description", &d->choiceDescription},
                                                       {"not-recorded", &d->notRecorded},
                                                       {"recording", &d->recording},
                                                       {"decided-elsewhere", &d->decidedElsewhere}};
    if (const auto known = texts.find(key); known != texts.end()) {
        *known->second = text;
    } else if (key == "choice-once") {
        // The label is filed under the value onceChoice, so labelFor finds it like that of an
        // ordinary choice.
        d->choiceLabels[onceChoice] = text;
    } else if (key.rfind("choice.", 0) == 0) {
        // The prefix is 7 characters long: "choice.Allow" sets the label of the value "Allow".
        d->choiceLabels[key.substr(7)] = text;
    } else if (key.rfind("policy.", 0) == 0 && key.size() > 7) {
        d->policyLabels[key.substr(7)] = text;
    } else {
        return false;
    }
    return true;
}

Status ConsentLabels::Private::read(ConsentLabels& labels, const std::string& file, std::set<std::string>* keys)
{
    QByteArray bytes;
    std::string problem;
    switch (consentry::readSmallFile(file, consentry::mostTextFileBytes, bytes, problem)) {
        case consentry::SmallFileRead::Read:
            break;
        case consentry::SmallFileRead::CannotOpen:
            // A file that cannot be opened counts as no labels file: the texts stay as they are
            // and the status is Ok. A file that is refused is an error instead, and the caller
            // gets the reason.
            return Status();
        case consentry::SmallFileRead::Refused:
            return Status(Status::Code::Unavailable, "the labels file " + file + " is not read: " + problem);
    }
    std::istringstream stream(bytes.toStdString());
    std::string line;
    while (std::getline(stream, line)) {
        // Splits at the first equals sign, so the text may hold others: "choice.Allow = Yes =
        // fine" gives the key "choice.Allow" and the text "Yes = fine". When a key comes twice the
        // later line wins.
        const auto equals = line.find('=');
        if (line.empty() || line[0] == '#' || equals == std::string::npos) {
            continue;
        }
        const std::string key = trimmedText(line.substr(0, equals));
        // Only keys that `set` accepted are noted, so a misspelt key does not hide from
        // forQuestion that the real one is missing.
        if (labels.set(key, trimmedText(line.substr(equals + 1))) && keys != nullptr) {
            keys->insert(key);
        }
    }
    return Status();
}

ConsentLabels ConsentLabels::load(const std::string& file, Status& status)
{
    ConsentLabels labels;
    status = labels.d->read(labels, file, nullptr);
    return labels;
}

// Returns the labels for one question in one language. `status` fails only when a labels file is
// refused; `missing`, when given, receives the keys that had to stay English, joined by commas.
ConsentLabels ConsentLabels::forQuestion(const std::string& dataDirectory, const std::string& language,
                                         const std::vector<std::string>& choices, const std::string& translationsFolder,
                                         Status& status, std::string* missing)
{
    ConsentLabels labels;
    std::vector<std::string> lacking;
    const bool english = isEnglish(language);
    if (!english) {
        QTranslator translator;
        const bool translated = loadTranslation(translator, language, translationsFolder);
        for (const OwnText& text : ownTexts) {
            const QString shown = translated ? translator.translate("ConsentLabels", text.english) : QString();
            // translate() gives an empty string for a text the translation does not hold; the
            // English wording is then left in place and its key noted as lacking.
            if (shown.isEmpty()) {
                lacking.push_back(text.key);
            } else {
                labels.set(text.key, shown.toStdString());
            }
        }
    }
    std::set<std::string> fromFile;
    // The directory is joined without a separator, so it must end in a slash, as
    // ConsentSettings::setDataDirectory sees to.
    status = labels.d->read(labels, dataDirectory + "locale/" + language + "/labels.strings", &fromFile);
    // English needs no check for missing texts, since the built-in ones are English. This return
    // also ends the nested call made below with "en".
    if (!status.ok() || english) {
        return labels;
    }
    // What the host's file supplies is no longer lacking, even if the translation did not have it.
    lacking.erase(std::remove_if(lacking.begin(), lacking.end(),
                                 [&](const std::string& key) { return fromFile.count(key) != 0; }),
                  lacking.end());
    // An SDK text that neither the translation nor the labels file gives is
    // English alone (a translation older than the text, a labels file
    // written before it): the host's translated choices stay.
    bool choiceLacking = false;
    for (const std::string& choice : choices) {
        // The choice for one time is left out because its label is an SDK text, checked already
        // under "choice-once". The others are the host's own values, and only its labels file can
        // name them.
        if (choice != onceChoice && fromFile.count("choice." + choice) == 0) {
            lacking.push_back("choice." + choice);
            choiceLacking = true;
        }
    }
    // `missing` is not touched on this path, so the caller should pass in an empty string.
    if (lacking.empty()) {
        return labels;
    }
    if (!choiceLacking) {
        if (missing != nullptr) {
            missing->clear();
            for (const std::string& key : lacking) {
                *missing += (missing->empty() ? "" : ", ") + key;
            }
        }
        return labels;
    }
    // Collected before the English labels are loaded; that nested call gets a null `missing` and
    // leaves this list as it is.
    if (missing != nullptr) {
        missing->clear();
        for (const std::string& key : lacking) {
            *missing += (missing->empty() ? "" : ", ") + key;
        }
    }
    // Choices half in one language and half in another read as neither: a
    // choice the host gave no label for makes the whole set English.
    return forQuestion(dataDirectory, "en", choices, translationsFolder, status, nullptr);
}

// Writes the choices in the order offered, one "key=label" line each, then the prompt and the
// description. answerConsentRequest hands the result to the receipt, so a change of format changes
// what is recorded.
std::string ConsentLabels::shownFor(const std::vector<std::string>& choices) const
{
    std::string shown;
    for (const std::string& choice : choices) {
        shown +=
            (choice == onceChoice ? std::string("choice-once") : "choice." + choice) + "=" + labelFor(choice) + "\n";
    }
    shown += "choice-prompt=" + d->choicePrompt + "\n";
    shown += "choice-description=" + d->choiceDescription + "\n";
    return shown;
}

// For callers that can do without the reason: a refused file leaves the English texts.
ConsentLabels ConsentLabels::load(const std::string& file)
{
    Status ignored;
    return load(file, ignored);
}

// Like the getters below, returns a reference into this object, so it must not be kept from a
// temporary ConsentLabels.
const std::string& ConsentLabels::choicePrompt() const
{
    return d->choicePrompt;
}
const std::string& ConsentLabels::retry() const
{
    return d->retry;
}
const std::string& ConsentLabels::noAnswer() const
{
    return d->noAnswer;
}
const std::string& ConsentLabels::dialogTitle() const
{
    return d->dialogTitle;
}
const std::string& ConsentLabels::choiceDescription() const
{
    return d->choiceDescription;
}
const std::string& ConsentLabels::notRecorded() const
{
    return d->notRecorded;
}
const std::string& ConsentLabels::recording() const
{
    return d->recording;
}

const std::string& ConsentLabels::decidedElsewhere() const
{
    return d->decidedElsewhere;
}

// A value without a label is shown as itself. The reference returned is then `value`, so the
// argument must live as long as the result is used.
const std::string& ConsentLabels::labelFor(const std::string& value) const
{
    const auto label = d->choiceLabels.find(value);
    return label == d->choiceLabels.end() ? value : label->second;
}

// Unlike labelFor, an empty label also falls back to the name. The result may refer to
// `policyName` itself, with the same limit on its lifetime.
const std::string& ConsentLabels::policyLabel(const std::string& policyName) const
{
    const auto label = d->policyLabels.find(policyName);
    return label == d->policyLabels.end() || label->second.empty() ? policyName : label->second;
}

// Replaces the first placeholder alone: with the name "count" and the value "3", "1 to {count}"
// becomes "1 to 3". Text without the placeholder comes back unchanged.
std::string ConsentLabels::filled(std::string text, const std::string& name, const std::string& value)
{
    const std::string placeholder = "{" + name + "}";
    const auto at = text.find(placeholder);
    if (at != std::string::npos) {
        text.replace(at, placeholder.size(), value);
    }
    return text;
}

}  // namespace consentry::engine
