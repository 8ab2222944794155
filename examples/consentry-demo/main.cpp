// consentry-demo: a small host that loads the consent service the way a real
// host does, with a configuration store that persists in an INI file and a
// console user-interface component that asks the person at the terminal.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include "ConsoleUserInterface.h"
#include "Consentry.h"
#include "HostKit.h"
#include "IniConfigurationManager.h"
#include "ThreadPoolDispatcher.h"

namespace {

enum ExitStatus { Decided = 0, Undecided = 1, UsageError = 2, Failure = 3 };

const char* const usage =
    "Usage: consentry-demo [OPTIONS] COMMAND [NAME]\n"
    "\n"
    "Asks for, shows and stores consent decisions through the Consentry service.\n"
    "\n"
    "Commands:\n"
    "  get NAME       show the policy's value (\"Prompt\" while undecided)\n"
    "  ask NAME       ask the user now and wait for the answer (synchronous road)\n"
    "  request NAME   send the request and wait until the answer is stored\n"
    "                 (asynchronous road)\n"
    "  reset NAME     make the policy undecided again\n"
    "  list           show every stored policy\n"
    "\n"
    "Options:\n"
    "  --config FILE     the INI file that keeps the decisions\n"
    "                    (default: $XDG_CONFIG_HOME/consentry/consentry-demo.ini)\n"
    "  --data DIR        the folder holding locale/<LANG>/<NAME>.msg\n"
    "                    (default: the sample texts shipped with the demo)\n"
    "  --lang LANG       the language of the consent texts (default: from the\n"
    "                    environment's locale, else \"en\")\n"
    "  --choices A,B,..  the choices offered (default: Allow,Deny)\n"
    "  --answer VALUE    answer every request with VALUE without asking\n"
    "  --timeout SECS    how long 'request' waits for the answer (default: 300)\n"
    "  --help            show this help\n"
    "  --version         show the version\n"
    "\n"
    "Exit status: 0 decided (or done), 1 undecided, 2 usage error, 3 failure.\n";

struct Options {
    std::string command;
    std::string policyName;
    std::optional<std::string> configFile;
    std::optional<std::string> dataDirectory;
    std::optional<std::string> language;
    std::vector<std::string> choices{"Allow", "Deny"};
    std::optional<std::string> answer;
    int timeoutSeconds = 300;
};

class UsageProblem {
public:
    explicit UsageProblem(std::string text) : text(std::move(text)) {}
    std::string text;
};

std::vector<std::string> splitChoices(const std::string& list)
{
    std::vector<std::string> choices;
    std::stringstream stream(list);
    std::string choice;
    while (std::getline(stream, choice, ',')) {
        if (!choice.empty()) {
            choices.push_back(choice);
        }
    }
    return choices;
}

Options parse(const std::vector<std::string>& arguments)
{
    Options options;
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string argument = arguments[i];
        if (argument.rfind("--", 0) != 0 || argument == "--") {
            positional.push_back(argument);
            continue;
        }
        std::optional<std::string> inlineValue;
        const auto equals = argument.find('=');
        if (equals != std::string::npos) {
            inlineValue = argument.substr(equals + 1);
            argument = argument.substr(0, equals);
        }
        const auto value = [&]() -> std::string {
            if (inlineValue) {
                return *inlineValue;
            }
            if (i + 1 >= arguments.size()) {
                throw UsageProblem("option " + argument + " needs a value");
            }
            return arguments[++i];
        };
        if (argument == "--help" || argument == "--version") {
            options.command = argument;
            return options;
        } else if (argument == "--config") {
            options.configFile = value();
        } else if (argument == "--data") {
            options.dataDirectory = value();
        } else if (argument == "--lang") {
            options.language = value();
        } else if (argument == "--answer") {
            options.answer = value();
        } else if (argument == "--choices") {
            options.choices = splitChoices(value());
            if (options.choices.empty()) {
                throw UsageProblem("--choices needs at least one choice");
            }
        } else if (argument == "--timeout") {
            const std::string text = value();
            char* end = nullptr;
            const long seconds = std::strtol(text.c_str(), &end, 10);
            if (text.empty() || *end != '\0' || seconds < 0 || seconds > 86400) {
                throw UsageProblem("--timeout takes a number of seconds from 0 to 86400");
            }
            options.timeoutSeconds = static_cast<int>(seconds);
        } else {
            throw UsageProblem("unknown option " + argument);
        }
    }
    if (positional.empty()) {
        throw UsageProblem("no command given");
    }
    options.command = positional[0];
    const bool takesName = options.command == "get" || options.command == "ask" ||
                           options.command == "request" || options.command == "reset";
    if (!takesName && options.command != "list") {
        throw UsageProblem("unknown command '" + options.command + "'");
    }
    const std::size_t expected = takesName ? 2 : 1;
    if (positional.size() < expected) {
        throw UsageProblem("'" + options.command + "' needs a policy name");
    }
    if (positional.size() > expected) {
        throw UsageProblem("too many arguments");
    }
    if (takesName) {
        options.policyName = positional[1];
        if (options.policyName.empty()) {
            throw UsageProblem("the policy name is empty");
        }
    }
    return options;
}

std::string executableDirectory()
{
    std::vector<char> buffer(4096);
    const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (length <= 0) {
        return ".";
    }
    return QFileInfo(QString::fromLocal8Bit(buffer.data(), length)).absolutePath().toStdString();
}

std::string withSeparator(std::string directory)
{
    if (directory.empty() || directory.back() != '/') {
        directory += '/';
    }
    return directory;
}

bool isDirectory(const std::string& path)
{
    return QFileInfo(QString::fromStdString(path)).isDir();
}

// Next to the build, then where an install puts them.
std::string defaultDataDirectory()
{
    const std::string here = executableDirectory();
    for (const std::string& candidate : {here + "/messages/", here + "/" CONSENTRY_DEMO_INSTALLED_MESSAGES "/"}) {
        if (isDirectory(candidate + "locale")) {
            return QDir::cleanPath(QString::fromStdString(candidate)).toStdString() + "/";
        }
    }
    return here + "/messages/";
}

std::optional<std::string> languageFromEnvironment()
{
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value == nullptr || *value == '\0') {
            continue;
        }
        std::string locale(value);
        locale = locale.substr(0, locale.find_first_of("_.@"));
        if (locale.empty() || locale == "C" || locale == "POSIX") {
            return std::nullopt;
        }
        return locale;
    }
    return std::nullopt;
}

std::string defaultConfigFile()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation).toStdString() +
           "/consentry/consentry-demo.ini";
}

int fail(const std::string& text)
{
    std::cerr << "consentry-demo: " << text << "\n";
    return Failure;
}

int report(const std::string& policyName, const std::string& value)
{
    std::cout << policyName << ": " << value << std::endl;
    return value == "Prompt" ? Undecided : Decided;
}

int run(const Options& options)
{
    const std::string configFile = options.configFile ? *options.configFile : defaultConfigFile();
    QDir().mkpath(QFileInfo(QString::fromStdString(configFile)).absolutePath());
    IniConfigurationManager store(configFile);
    hostkit::ScopedConfigurationManager storeInstall(&store);

    const std::string dataDirectory =
        withSeparator(options.dataDirectory ? *options.dataDirectory : defaultDataDirectory());
    if (!isDirectory(dataDirectory + "locale")) {
        return fail("no consent texts in " + dataDirectory + " (expected " + dataDirectory +
                    "locale/<LANG>/<NAME>.msg)");
    }
    std::string language = options.language ? *options.language : languageFromEnvironment().value_or("en");
    if (!isDirectory(dataDirectory + "locale/" + language)) {
        if (options.language) {
            return fail("no consent texts for language '" + language + "' in " + dataDirectory + "locale/");
        }
        language = "en";
    }
    if (store.setValue("Directories/DataPath", dataDirectory, 0) != 0 ||
        store.setValue("Locale/Language", language, 0) != 0) {
        return fail("cannot write the configuration file " + configFile);
    }

    Consentry* service = Consentry::getInstance();
    const std::string& name = options.policyName;
    const std::string key = "Policies/" + name;

    if (options.command == "list") {
        const auto policies = store.group("Policies");
        if (policies.empty()) {
            std::cout << "(no decisions stored in " << configFile << ")" << std::endl;
        }
        for (const auto& entry : policies) {
            std::cout << entry.first << ": " << entry.second << "\n";
        }
        std::cout << std::flush;
        return Decided;
    }
    if (options.command == "reset") {
        if (store.removeValue(key) != 0) {
            return fail("cannot write the configuration file " + configFile);
        }
        std::string value;
        service->getPolicyValue(name, value);
        report(name, value);
        return Decided;
    }
    std::string value;
    if (options.command == "get") {
        service->getPolicyValue(name, value);
        return report(name, value);
    }

    // ask and request: the person, or --answer, decides.
    service->getPolicyValue(name, value);
    if (value == "Prompt" &&
        !QFileInfo::exists(QString::fromStdString(dataDirectory + "locale/" + language + "/" + name + ".msg"))) {
        return fail("no consent text for policy '" + name + "' in " + dataDirectory + "locale/" + language + "/");
    }
    ConsoleUserInterface userInterface(std::cin, std::cout, options.choices, options.answer);
    if (options.command == "ask") {
        service->requestAndWaitPolicyValue(name, value);
        return report(name, value);
    }
    const unsigned writesBefore = store.writesOf(key);
    if (service->requestPolicyValue(name) != 0) {
        return fail("the consent request could not be sent");
    }
    service->getPolicyValue(name, value);
    if (value == "Prompt" &&
        !store.waitForWrite(key, writesBefore, std::chrono::seconds(options.timeoutSeconds))) {
        std::cerr << "consentry-demo: no answer within " << options.timeoutSeconds << " s" << std::endl;
        report(name, value);
        // The prompt may still be waiting for a line that will not come, and
        // a read from the terminal cannot be called off. Everything stored is
        // on disk already.
        std::_Exit(Undecided);
    }
    service->getPolicyValue(name, value);
    return report(name, value);
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    try {
        options = parse(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const UsageProblem& problem) {
        std::cerr << "consentry-demo: " << problem.text << "\nTry 'consentry-demo --help'.\n";
        return UsageError;
    }
    if (options.command == "--help") {
        std::cout << usage;
        return Decided;
    }
    if (options.command == "--version") {
        std::cout << "consentry-demo " CONSENTRY_DEMO_VERSION "\n";
        return Decided;
    }
    int status = Failure;
    try {
        status = run(options);
    } catch (const std::exception& error) {
        status = fail(error.what());
    }
    // Deliveries end before the components they use go away.
    hostkit::defaultDispatcher().stop();
    return status;
}
