// consentry-demo: a small host that loads the consent service the way a real
// host does, with a configuration store that persists in an SQLite database
// and a console user-interface component that asks the person at the
// terminal.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

#include "consentry/sqlitestore/ConsentReceipts.h"
#include "ConsoleUserInterface.h"
#include "Consentry.h"
#include "DemoStore.h"
#include "DialogUserInterface.h"
#include "Display.h"
#include "History.h"
#include "consentry/hostkit/HostKit.h"
#include "RequestWatch.h"
#include "consentry/sqlitestore/SqliteConfigurationManager.h"
#include "consentry/hostkit/ThreadPoolDispatcher.h"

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
    "  reset NAME     make the policy undecided again (its receipts stay)\n"
    "  list           show every stored policy\n"
    "  history [NAME] show the consent receipts, oldest first\n"
    "\n"
    "Options:\n"
    "  --config FILE     the SQLite database that keeps the decisions\n"
    "                    (default: $XDG_CONFIG_HOME/consentry/consentry-demo.db)\n"
    "  --data DIR        the folder holding locale/<LANG>/<NAME>.msg\n"
    "                    (default: the sample texts shipped with the demo)\n"
    "  --lang LANG       the language of the consent texts (default: from the\n"
    "                    environment's locale, else \"en\")\n"
    "  --choices A,B,..  the choices offered (default: Allow,Deny)\n"
    "  --answer VALUE    answer every request with VALUE without asking\n"
    "  --timeout SECS    how long 'request' waits for the answer (default: 300)\n"
    "  --ui WHICH        auto, dialog or console: how a person is asked\n"
    "                    (default auto: a dialog when a display can be opened)\n"
    "  --json            history: one JSON object per line; a text that is not\n"
    "                    valid UTF-8 is given as {\"base64\": \"...\"}\n"
    "  --check           history: a line for each decision without a receipt or\n"
    "                    whose consent text has changed since; exit 1 if any\n"
    "  --help            show this help\n"
    "  --version         show the version\n"
    "  --                end of options: what follows is the command and name\n"
    "\n"
    "A policy name is not empty, does not start or end with \"/\" and holds no\n"
    "\"//\", so that one decision has one spelling.\n"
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
    std::string userInterface = "auto";
    bool json = false;
    bool check = false;
};

class UsageProblem {
public:
    explicit UsageProblem(std::string theText) : text(std::move(theText)) {}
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

std::string nonEmpty(const std::string& option, std::string value)
{
    if (value.empty()) {
        throw UsageProblem(option + " needs a value");
    }
    return value;
}

// One decision, one spelling: "x", "/x", "x/" and "a//x" would otherwise be
// different keys for what reads as one policy.
bool isPolicyName(const std::string& name)
{
    return !name.empty() && name.front() != '/' && name.back() != '/' && name.find("//") == std::string::npos;
}

// A language is one folder below locale/.
bool isLanguageName(const std::string& language)
{
    return !language.empty() && language != "." && language != ".." && language.find('/') == std::string::npos;
}

Options parse(const std::vector<std::string>& arguments)
{
    Options options;
    std::vector<std::string> positional;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string argument = arguments[i];
        if (!optionsEnded && argument == "--") {
            optionsEnded = true;
            continue;
        }
        if (optionsEnded || argument.rfind("--", 0) != 0) {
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
            options.configFile = nonEmpty(argument, value());
        } else if (argument == "--data") {
            options.dataDirectory = nonEmpty(argument, value());
        } else if (argument == "--lang") {
            options.language = value();
            if (!isLanguageName(*options.language)) {
                throw UsageProblem("--lang takes a language folder name, such as en or de (no \"/\", not \"..\")");
            }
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
        } else if (argument == "--ui") {
            options.userInterface = value();
            if (options.userInterface != "auto" && options.userInterface != "dialog" &&
                options.userInterface != "console") {
                throw UsageProblem("--ui takes auto, dialog or console");
            }
        } else if ((argument == "--json" || argument == "--check") && !inlineValue) {
            (argument == "--json" ? options.json : options.check) = true;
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
    const bool history = options.command == "history";
    if (!takesName && !history && options.command != "list") {
        throw UsageProblem("unknown command '" + options.command + "'");
    }
    if ((options.json || options.check) && !history) {
        throw UsageProblem("--json and --check go with 'history'");
    }
    if (options.json && options.check) {
        throw UsageProblem("--json and --check do not go together");
    }
    const std::size_t expected = takesName || (history && positional.size() > 1) ? 2 : 1;
    if (positional.size() < expected) {
        throw UsageProblem("'" + options.command + "' needs a policy name");
    }
    if (positional.size() > expected) {
        throw UsageProblem("too many arguments");
    }
    if (expected == 2) {
        options.policyName = positional[1];
        if (!isPolicyName(options.policyName)) {
            throw UsageProblem("'" + options.policyName +
                               "' is not a policy name (empty, or starts or ends with \"/\", or holds \"//\")");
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
        if (!isLanguageName(locale) || locale == "C" || locale == "POSIX") {
            return std::nullopt;
        }
        return locale;
    }
    return std::nullopt;
}

std::string configFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation).toStdString() + "/consentry/";
}

std::string defaultStoreFile()
{
    return configFolder() + "consentry-demo.db";
}

// Where earlier versions kept the decisions, as an INI file.
std::string legacyIniFile()
{
    return configFolder() + "consentry-demo.ini";
}

// The decisions of an INI file of earlier versions ([Policies] NAME=VALUE).
// The file is only read.
std::vector<std::pair<std::string, std::string>> legacyDecisions(const std::string& file)
{
    std::vector<std::pair<std::string, std::string>> decisions;
    QSettings settings(QString::fromStdString(file), QSettings::IniFormat);
    settings.beginGroup("Policies");
    for (const QString& name : settings.allKeys()) {
        decisions.emplace_back("Policies/" + name.toStdString(), settings.value(name).toString().toStdString());
    }
    return decisions;
}

int fail(const std::string& text)
{
    std::cerr << "consentry-demo: " << text << "\n";
    return Failure;
}

int report(const std::string& policyName, const std::string& value)
{
    std::cout << policyName << ": " << value << "\n";
    return value == "Prompt" ? Undecided : Decided;
}

// The consent text the service would send now for a policy in a language:
// <data>locale/<language>/<name>.msg up to its first NUL byte. Like the
// service, it reads nothing for a name or language that would climb out of
// the folder.
bool readConsentText(const std::string& dataDirectory, const std::string& language, const std::string& policyName,
                     std::string& bytes)
{
    const auto climbs = [](const std::string& part) {
        return part.find('\0') != std::string::npos || ("/" + part + "/").find("/../") != std::string::npos;
    };
    if (climbs(language) || climbs(policyName)) {
        return false;
    }
    const std::string path = dataDirectory + "locale/" + language + "/" + policyName + ".msg";
    QFile file(QFile::decodeName(QByteArray(path.data(), static_cast<qsizetype>(path.size()))));
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray text = file.readAll();
    bytes = text.left(text.indexOf('\0') < 0 ? text.size() : text.indexOf('\0')).toStdString();
    return true;
}

// The decisions' database: opened for writing only by the commands that
// write, so that the others work on a read-only file and change nothing.
std::unique_ptr<sqlitestore::SqliteConfigurationManager> openDecisions(const Options& options, bool writes)
{
    using sqlitestore::SqliteConfigurationManager;
    const std::string file = options.configFile ? *options.configFile : defaultStoreFile();
    const bool importLegacy = !options.configFile && !QFileInfo::exists(QString::fromStdString(file)) &&
                              QFileInfo(QString::fromStdString(legacyIniFile())).isFile();
    if (!writes && importLegacy) {
        // Not created by a reader: the old file's decisions are shown from
        // memory until a command that writes imports them.
        auto view = std::make_unique<SqliteConfigurationManager>(":memory:", SqliteConfigurationManager::Access::ReadWrite);
        view->setValues(legacyDecisions(legacyIniFile()));
        return view;
    }
    if (writes && !options.configFile) {
        QDir().mkpath(QString::fromStdString(configFolder()));
    }
    auto decisions = std::make_unique<SqliteConfigurationManager>(
        file, writes ? SqliteConfigurationManager::Access::ReadWrite : SqliteConfigurationManager::Access::ReadOnly);
    if (decisions->createdDatabase() && importLegacy) {
        const auto imported = legacyDecisions(legacyIniFile());
        if (decisions->setValues(imported) != 0) {
            throw sqlitestore::StoreError(decisions->lastError());
        }
        std::cerr << "consentry-demo: imported " << imported.size() << " decision(s) from " << legacyIniFile()
                  << " into " << file << " (the old file is left as it was)" << std::endl;
    }
    return decisions;
}

// Everything a command works with, set up on the main thread before any
// user-interface component starts.
struct Session {
    std::unique_ptr<sqlitestore::SqliteConfigurationManager> decisions;
    std::unique_ptr<sqlitestore::ConsentReceipts> receipts;
    std::string dataDirectory;
    std::string language;
    ConsentLabels labels;
    std::unique_ptr<DemoStore> store;
    std::unique_ptr<hostkit::ScopedConfigurationManager> storeInstall;
    std::unique_ptr<RequestWatch> watch;
    std::unique_ptr<hostkit::ScopedDispatcher> dispatcherInstall;
};

int prepare(const Options& options, Session& session)
{
    const bool writes = options.command == "ask" || options.command == "request" || options.command == "reset";
    try {
        session.decisions = openDecisions(options, writes);
    } catch (const sqlitestore::StoreError& error) {
        return fail(std::string("cannot use the decision store ") + error.what());
    }
    session.receipts =
        std::make_unique<sqlitestore::ConsentReceipts>(*session.decisions, "consentry-demo", CONSENTRY_DEMO_VERSION);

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
    session.dataDirectory = dataDirectory;
    session.language = language;
    session.labels = ConsentLabels::load(dataDirectory + "locale/" + language + "/labels.strings");
    session.store = std::make_unique<DemoStore>(
        *session.decisions,
        std::map<std::string, std::string>{{"Directories/DataPath", dataDirectory}, {"Locale/Language", language}});
    session.storeInstall = std::make_unique<hostkit::ScopedConfigurationManager>(session.store.get());
    // Every post goes through the watch, the service's and the proxy's alike.
    session.watch = std::make_unique<RequestWatch>(hostkit::defaultDispatcher());
    session.dispatcherInstall = std::make_unique<hostkit::ScopedDispatcher>(session.watch.get());
    return Decided;
}

int runCommand(const Options& options, Session& session)
{
    sqlitestore::SqliteConfigurationManager& decisions = *session.decisions;
    Consentry* service = Consentry::getInstance();
    const std::string& name = options.policyName;
    const std::string key = "Policies/" + name;

    if (options.command == "list") {
        std::vector<std::pair<std::string, std::string>> policies;
        if (decisions.valuesWithPrefix("Policies/", policies) != 0) {
            return fail(decisions.lastError());
        }
        if (policies.empty()) {
            std::cout << "(no decisions stored in " << decisions.path() << ")\n";
        }
        for (const auto& [policyKey, value] : policies) {
            std::cout << policyKey.substr(9) << ": " << value << "\n";
        }
        return Decided;
    }
    if (options.command == "history") {
        std::vector<sqlitestore::ConsentReceipt> receipts;
        if (session.receipts->history(name, receipts) != 0) {
            return fail(session.receipts->lastError());
        }
        if (options.check) {
            std::vector<std::pair<std::string, std::string>> policies;
            std::string value;
            const int read = name.empty() ? decisions.valuesWithPrefix("Policies/", policies)
                                          : decisions.getValue(key, value, 0);
            if (read == 2) {
                return fail(decisions.lastError());
            }
            if (!name.empty() && read == 0) {
                policies.emplace_back(key, value);
            }
            const auto currentText = [&](const std::string& policyName, const std::string& language,
                                         std::string& bytes) {
                return readConsentText(session.dataDirectory, language, policyName, bytes);
            };
            return printHistoryCheck(std::cout, policies, receipts, currentText) ? Decided : Undecided;
        }
        if (options.json) {
            printHistoryJson(std::cout, receipts);
        } else {
            printHistoryTable(std::cout, receipts, decisions.path());
        }
        return Decided;
    }
    if (options.command == "reset") {
        if (decisions.removeValue(key) != 0) {
            return fail(decisions.lastError());
        }
        std::string value;
        service->getPolicyValue(name, value);
        report(name, value);
        return Decided;
    }
    std::string value;
    if (options.command == "get") {
        if (decisions.getValue(key, value, 0) == 2) {
            return fail(decisions.lastError());
        }
        service->getPolicyValue(name, value);
        return report(name, value);
    }

    // ask and request: the person, or --answer, decides.
    const auto nothingSent = [&] {
        return fail("no consent request was sent for '" + name +
                    "': the service could not read its consent text or refused it (see its log line above)");
    };
    if (options.command == "ask") {
        service->requestAndWaitPolicyValue(name, value);
        if (value == "Prompt" && session.watch->requestsFor(name) == 0) {
            return nothingSent();
        }
        return report(name, value);
    }
    const unsigned writesBefore = session.store->writesOf(key);
    if (service->requestPolicyValue(name) != 0) {
        return fail("the consent request could not be sent");
    }
    service->getPolicyValue(name, value);
    if (value == "Prompt" && session.watch->requestsFor(name) == 0) {
        return nothingSent();
    }
    if (value == "Prompt" &&
        !session.store->waitForWrite(key, writesBefore, std::chrono::seconds(options.timeoutSeconds))) {
        std::cerr << "consentry-demo: no answer within " << options.timeoutSeconds << " s" << std::endl;
        report(name, value);
        std::cout << std::flush;
        // The prompt may still be waiting for a line that will not come, and
        // a read from the terminal cannot be called off. Everything stored is
        // committed already.
        std::_Exit(Undecided);
    }
    service->getPolicyValue(name, value);
    return report(name, value);
}

// An answer whose receipt could not be committed was not sent: the command
// cannot finish, and the person has been told. Stored decisions are
// committed already.
[[noreturn]] void unrecorded(const std::string& reason)
{
    std::cout << std::flush;
    std::cerr << "consentry-demo: the answer was not sent, because its consent receipt could not be recorded: "
              << reason << std::endl;
    std::_Exit(Failure);
}

int guarded(const std::function<int()>& command)
{
    try {
        return command();
    } catch (const std::exception& error) {
        return fail(error.what());
    }
}

// Runs the command with the person asked in a dialog: the Qt event loop on
// this (the main) thread, the command on another.
int runWithDialog(int& argc, char** argv, const Options& options, Session& session)
{
    QApplication application(argc, argv);
    // The command, not the last dialog closing, ends the run.
    application.setQuitOnLastWindowClosed(false);
    DialogUserInterface userInterface(options.choices, session.labels, *session.receipts, session.language,
                                      unrecorded);
    std::thread command([&] {
        const int status = guarded([&] { return runCommand(options, session); });
        QMetaObject::invokeMethod(&application, [status] { QCoreApplication::exit(status); }, Qt::QueuedConnection);
    });
    const int status = application.exec();
    command.join();
    // Deliveries end before the component they reach goes away.
    hostkit::defaultDispatcher().stop();
    return status;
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
    Session session;
    int status = guarded([&] { return prepare(options, session); });
    const bool asks = (options.command == "ask" || options.command == "request") && !options.answer;
    const bool dialog = asks && (options.userInterface == "dialog" ||
                                 (options.userInterface == "auto" && displayAvailable()));
    if (status == Decided && dialog && !canShowDialog()) {
        status = fail("no display to show the consent dialog on (set DISPLAY, or use --ui console)");
    }
    if (status == Decided && dialog) {
        status = runWithDialog(argc, argv, options, session);
    } else if (status == Decided) {
        std::optional<ConsoleUserInterface> userInterface;
        if (options.command == "ask" || options.command == "request") {
            userInterface.emplace(std::cin, std::cout, options.choices, options.answer, session.labels,
                                  *session.receipts, session.language, unrecorded);
        }
        status = guarded([&] { return runCommand(options, session); });
        // Deliveries end before the components they use go away.
        hostkit::defaultDispatcher().stop();
    }
    // What was not shown was not done: a full disk or a closed pipe on
    // standard output is a failure, not a silent success.
    if (!(std::cout << std::flush) && status != Failure) {
        status = fail("cannot write to standard output");
    }
    return status;
}
