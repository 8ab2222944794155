/*
 * Reads and changes the store's configuration: settings per policy, choices, language and folders.
 * Setters pass an edit to the store's shared snapshot, and getters read from that snapshot and
 * return copies, so a caller holds no reference into it. A value derived from several fields, such
 * as the path of the labels file, is built within one read so that its parts match. Choices are
 * checked before they replace the current ones.
 */
#include "consentry/engine/ConsentSettings.h"

#include <algorithm>

#include "ConsentStorePrivate.h"

namespace consentry::engine {

ConsentSettings::ConsentSettings(ConsentStore::Private& store) : d(&store) {}

ConsentSettings::~ConsentSettings() = default;

void ConsentSettings::setPolicySettings(const std::string& policyName, PolicySettings settings)
{
    const std::string key = consentry::protocol::policyKey(policyName);
    // Creates the policy's entry if there is none and sets only its settings; an administrator's
    // value or a grant in the same entry is not touched by this edit.
    d->change([&](ConsentStore::Private::Snapshot& next) { next.entries[key].settings = rules::settingsOf(settings); });
}

void ConsentSettings::setDefaultPolicySettings(PolicySettings settings)
{
    d->change([&](ConsentStore::Private::Snapshot& next) {
        next.defaults = rules::settingsOf(settings);
        next.anything = true;
    });
}

// A policy's own settings replace the defaults as a whole; the two are not merged field by field.
// An entry can exist without settings, for instance when it holds an administrator's value, and
// then the defaults apply.
ConsentSettings::PolicySettings ConsentSettings::policySettings(const std::string& policyName) const
{
    const std::string key = consentry::protocol::policyKey(policyName);
    return d->snapshot.read([&](const ConsentStore::Private::Snapshot& now) {
        const auto found = now.entries.find(key);
        return rules::policySettingsOf(found != now.entries.end() && found->second.settings ? *found->second.settings
                                                                                            : now.defaults);
    });
}

// The choice for one time comes last, and only where the policy's settings offer it. It is added
// here because checkChoices does not let a host list it.
std::vector<std::string> ConsentSettings::choicesFor(const std::string& policyName) const
{
    std::vector<std::string> list = choices();
    if (policySettings(policyName).offerOnce()) {
        list.emplace_back(onceChoice);
    }
    return list;
}

// setValue uses the limit when a grant begins and stores the resulting end, so this edit does not
// itself move the end of a running grant.
void ConsentSettings::setOnceLimit(std::chrono::seconds limit)
{
    d->change([&](ConsentStore::Private::Snapshot& next) { next.onceLimit = limit; });
}

void ConsentSettings::setOnceValue(std::string value)
{
    d->change([&](ConsentStore::Private::Snapshot& next) { next.onceValue = std::move(value); });
}

// The value that expectAnswer sends, and setValue looks for, when the person allows something for
// this time.
std::string ConsentSettings::onceValue() const
{
    return d->snapshot.read([](const ConsentStore::Private::Snapshot& now) { return now.onceAnswer(); });
}

void ConsentSettings::setDataDirectory(std::string directory)
{
    // Paths are built by plain joining, so "/opt/app" is kept as "/opt/app/". An empty directory
    // stays empty and does not turn into the root.
    if (!directory.empty() && directory.back() != '/') {
        directory += '/';
    }
    d->change([&](ConsentStore::Private::Snapshot& next) { next.dataPath = std::move(directory); });
}

void ConsentSettings::setLanguage(std::string language)
{
    d->change([&](ConsentStore::Private::Snapshot& next) { next.language = std::move(language); });
}

// Reports the first problem found, in list order, and changes nothing, so a host can try a list
// before setting it.
Status ConsentSettings::checkChoices(const std::vector<std::string>& choices)
{
    if (choices.empty()) {
        return Status(Status::Code::Invalid, "no choices to offer");
    }
    for (auto choice = choices.begin(); choice != choices.end(); ++choice) {
        if (choice->empty()) {
            return Status(Status::Code::Invalid, "an empty choice cannot be answered");
        }
        // Both values have a meaning of their own in the store: one stands for no decision, the
        // other is turned into the once value by expectAnswer.
        if (*choice == consentry::protocol::undecided || *choice == onceChoice) {
            return Status(Status::Code::Invalid, "\"" + *choice + "\" already means " +
                                                     (*choice == onceChoice ? "the grant for this time" : "undecided") +
                                                     ": it cannot be a choice");
        }
        // Searches only the choices before this one; find returns `choice` itself when there is no
        // match. In Allow, Deny, Allow the third finds the first and is reported.
        if (std::find(choices.begin(), choice, *choice) != choice) {
            return Status(Status::Code::Invalid, "\"" + *choice + "\" is offered twice");
        }
    }
    return Status();
}

Status ConsentSettings::setChoices(std::vector<std::string> choices)
{
    // A list that fails the check leaves the earlier choices in force.
    Status checked = checkChoices(choices);
    if (checked.ok()) {
        d->change([&](ConsentStore::Private::Snapshot& next) { next.choices = std::move(choices); });
    }
    return checked;
}

void ConsentSettings::setTranslationsDirectory(std::string directory)
{
    d->change([&](ConsentStore::Private::Snapshot& next) { next.translationsPath = std::move(directory); });
}

std::string ConsentSettings::translationsDirectory() const
{
    return d->snapshot.read([](const ConsentStore::Private::Snapshot& now) { return now.translationsPath; });
}

std::string ConsentSettings::dataDirectory() const
{
    return d->snapshot.read([](const ConsentStore::Private::Snapshot& now) { return now.dataPath; });
}

std::string ConsentSettings::language() const
{
    return d->snapshot.read([](const ConsentStore::Private::Snapshot& now) { return now.language; });
}

std::vector<std::string> ConsentSettings::choices() const
{
    return d->snapshot.read([](const ConsentStore::Private::Snapshot& now) { return now.choices; });
}

// The same path that ConsentLabels::forQuestion reads, and the key under which incomplete labels
// are reported once. With "/opt/app/" and "de" it is "/opt/app/locale/de/labels.strings".
std::string ConsentSettings::labelsFile() const
{
    return d->snapshot.read([](const ConsentStore::Private::Snapshot& now) {
        return now.dataPath + "locale/" + now.language + "/labels.strings";
    });
}

}  // namespace consentry::engine
