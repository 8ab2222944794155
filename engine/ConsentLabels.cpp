/*
 * Keeps the wording around a consent question, starting from built-in English texts that a
 * key=value file can replace one by one. load() reads the file, splits each line at its first
 * equals sign and hands the trimmed halves to set(), which finds the text or choice label the key
 * stands for. Whatever the file leaves out keeps its default, as does everything when the file is
 * not read. The getters return references into the object's own state, and filled() puts a value
 * in the place of a {name} placeholder.
 */
#include "consentry/engine/ConsentLabels.h"

#include <map>
#include <sstream>

#include <QByteArray>

#include "ConsentTextFile.h"

namespace consentry::engine {

std::string trimmedText(const std::string& text)
{
    // Carriage returns count as blanks, so a file with CRLF line ends leaves none in a text. With
    // two blanks before "Yes" and one after, first is 2, the last kept position is 4, and 4 - 2 +
    // 1 = 3 characters remain.
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return std::string();
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

struct ENGINE_NO_EXPORT ConsentLabels::Private {
    std::string choicePrompt = "Your choice:";
    std::string retry = "Please type a number from 1 to {count} or one of the choices.";
    std::string noAnswer = "(no answer: the policy stays undecided)";
    // The platform adds the application's display name to every window
    // title ("... — StatsApp"): the title does not name it again.
    std::string dialogTitle = "Consent for {policy}";
    std::string choiceDescription = "Answers the question with {choice}";
    std::string notRecorded = "Your answer was not sent, because its consent receipt could not be recorded:";
    std::string recording = "Recording your answer\u2026";
    std::map<std::string, std::string> choiceLabels{{onceChoice, "Allow this time"}};  // value -> label
};

ConsentLabels::ConsentLabels() : d(std::make_unique<Private>()) {}
ConsentLabels::ConsentLabels(const ConsentLabels& other) : d(std::make_unique<Private>(*other.d)) {}
// The source is left with fresh defaults, not a null d, so its getters still work after the move.
ConsentLabels::ConsentLabels(ConsentLabels&& other) noexcept : d(std::make_unique<Private>())
{
    d.swap(other.d);
}
ConsentLabels& ConsentLabels::operator=(const ConsentLabels& other)
{
    *d = *other.d;
    return *this;
}
ConsentLabels& ConsentLabels::operator=(ConsentLabels&& other) noexcept
{
    d.swap(other.d);
    return *this;
}
ConsentLabels::~ConsentLabels() = default;

bool ConsentLabels::set(const std::string& key, const std::string& text)
{
    // The pointers lead into this object's own Private, so the table is built anew for each call
    // and must not outlive it.
    const std::map<std::string, std::string*> texts = {{"choice-prompt", &d->choicePrompt},
                                                       {"retry", &d->retry},
                                                       {"no-answer", &d->noAnswer},
                                                       {"dialog-title", &d->dialogTitle},
                                                       {"choice-description", &d->choiceDescription},
                                                       {"not-recorded", &d->notRecorded},
                                                       {"recording", &d->recording}};
    if (const auto known = texts.find(key); known != texts.end()) {
        *known->second = text;
    } else if (key == "choice-once") {
        d->choiceLabels[onceChoice] = text;
    } else if (key.rfind("choice.", 0) == 0) {
        // The prefix is 7 characters long: "choice.yes" labels the value "yes".
        d->choiceLabels[key.substr(7)] = text;
    } else {
        return false;
    }
    return true;
}

ConsentLabels ConsentLabels::load(const std::string& file, Status& status)
{
    ConsentLabels labels;
    QByteArray bytes;
    std::string problem;
    status = Status();
    switch (consentry::readSmallFile(file, consentry::mostTextFileBytes, bytes, problem)) {
        case consentry::SmallFileRead::Read:
            break;
        case consentry::SmallFileRead::CannotOpen:
            // Not an error: status stays as reset above, and the built-in texts apply.
            return labels;
        case consentry::SmallFileRead::Refused:
            status = Status(Status::Code::Unavailable, "the labels file " + file + " is not read: " + problem);
            return labels;
    }
    std::istringstream stream(bytes.toStdString());
    std::string line;
    while (std::getline(stream, line)) {
        const auto equals = line.find('=');
        // The '#' counts only in the first column, since the line is not trimmed yet. Only the
        // first '=' splits, so a text may hold others. When a key comes twice, the later line
        // wins.
        if (line.empty() || line[0] == '#' || equals == std::string::npos) {
            continue;
        }
        labels.set(trimmedText(line.substr(0, equals)), trimmedText(line.substr(equals + 1)));
    }
    return labels;
}

std::string ConsentLabels::shownFor(const std::vector<std::string>& choices) const
{
    // Written in the labels file's own key=value form, choices in the caller's order. A choice
    // without a label of its own shows its value: "choice.yes=yes".
    std::string shown;
    for (const std::string& choice : choices) {
        shown +=
            (choice == onceChoice ? std::string("choice-once") : "choice." + choice) + "=" + labelFor(choice) + "\n";
    }
    shown += "choice-prompt=" + d->choicePrompt + "\n";
    shown += "choice-description=" + d->choiceDescription + "\n";
    return shown;
}

ConsentLabels ConsentLabels::load(const std::string& file)
{
    Status ignored;
    return load(file, ignored);
}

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

const std::string& ConsentLabels::labelFor(const std::string& value) const
{
    // Without a label the result is a reference to the argument itself, so do not keep it when a
    // temporary was passed.
    const auto label = d->choiceLabels.find(value);
    return label == d->choiceLabels.end() ? value : label->second;
}

std::string ConsentLabels::filled(std::string text, const std::string& name, const std::string& value)
{
    const std::string placeholder = "{" + name + "}";
    // Only the first placeholder is replaced, and the inserted value is not searched again. A text
    // without the placeholder comes back unchanged.
    const auto at = text.find(placeholder);
    if (at != std::string::npos) {
        text.replace(at, placeholder.size(), value);
    }
    return text;
}

}  // namespace consentry::engine
