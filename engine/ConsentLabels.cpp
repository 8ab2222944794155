#include "consentry/engine/ConsentLabels.h"

#include <fstream>

namespace consentry::engine {

std::string trimmedText(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return std::string();
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

ConsentLabels ConsentLabels::load(const std::string& file)
{
    ConsentLabels labels;
    const std::map<std::string, std::string*> texts = {{"choice-prompt", &labels.choicePrompt},
                                                       {"retry", &labels.retry},
                                                       {"no-answer", &labels.noAnswer},
                                                       {"dialog-title", &labels.dialogTitle},
                                                       {"choice-description", &labels.choiceDescription},
                                                       {"not-recorded", &labels.notRecorded},
                                                       {"recording", &labels.recording}};
    std::ifstream stream(file);
    std::string line;
    while (std::getline(stream, line)) {
        const auto equals = line.find('=');
        if (line.empty() || line[0] == '#' || equals == std::string::npos) {
            continue;
        }
        const std::string key = trimmedText(line.substr(0, equals));
        const std::string text = trimmedText(line.substr(equals + 1));
        if (const auto known = texts.find(key); known != texts.end()) {
            *known->second = text;
        } else if (key == "choice-once") {
            labels.choiceLabels[onceChoice] = text;
        } else if (key.rfind("choice.", 0) == 0) {
            labels.choiceLabels[key.substr(7)] = text;
        }
    }
    return labels;
}

const std::string& ConsentLabels::labelFor(const std::string& value) const
{
    const auto label = choiceLabels.find(value);
    return label == choiceLabels.end() ? value : label->second;
}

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
