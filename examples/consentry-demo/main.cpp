// consentry-demo: a small host that loads the consent service the way a real
// host does, on the host SDK: hostkit's in-process bus, the decisions and
// their receipts in the SQLite store, and the person asked in the SDK's
// consent dialog on a desktop or by its console component at a terminal.
//
// The jobs live beside this file: Options (the command line), Paths (where
// texts and decisions are), StoreOpening (the store and the old INI import),
// Commands (the table of commands), History (the receipts' views). This file
// runs a command with the user interface it needs.
#include <atomic>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>

#include "Commands.h"
#include "Display.h"
#include "Options.h"
#include "consentry/engine/ConsoleUserInterface.h"
#include "consentry/hostkit/ThreadPoolDispatcher.h"
#include "consentry/widgets/DialogUserInterface.h"

namespace {

// A request that a user-interface component could not put to the person
// and answer (its receipt not committed, its question not shown, its text
// empty): the command cannot finish. Stored decisions are committed already.
[[noreturn]] void requestFailed(const std::string& message)
{
    std::cout << std::flush;
    std::cerr << "consentry-demo: " << message << std::endl;
    std::_Exit(Failure);
}

// Qt ends the process with exit(1) when the display server goes away; while
// the dialog runs that is a failure of the demo, not an undecided policy.
std::atomic<bool> dialogRunning{false};

void displayLost()
{
    if (dialogRunning.load()) {
        std::cout << std::flush;
        std::cerr << "consentry-demo: the connection to the display was lost while the consent dialog was open"
                  << std::endl;
        std::_Exit(Failure);
    }
}

// On Wayland, Qt says the connection broke and then ends the process with
// _exit(1), which runs no atexit handler: the demo's own line and status
// come first.
QtMessageHandler qtsOwnHandler = nullptr;

void onQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (message.startsWith(QLatin1String("The Wayland connection"))) {
        displayLost();
    }
    if (qtsOwnHandler != nullptr) {
        qtsOwnHandler(type, context, message);
    }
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
    QApplication::setApplicationDisplayName("Consentry demo");
    // The command, not the last dialog closing, ends the run.
    application.setQuitOnLastWindowClosed(false);
    consentry::widgets::DialogUserInterface userInterface(*session.store, *session.receipts);
    QObject::connect(&userInterface, &consentry::widgets::DialogUserInterface::requestFailed,
                     [](const QString&, const QString& message) { requestFailed(message.toStdString()); });
    dialogRunning = true;
    std::atexit(displayLost);
    qtsOwnHandler = qInstallMessageHandler(onQtMessage);
    std::thread command([&] {
        const int status = guarded([&] { return runCommand(options, session); });
        QMetaObject::invokeMethod(
            &application, [status] { QCoreApplication::exit(status); }, Qt::QueuedConnection);
    });
    const int status = application.exec();
    dialogRunning = false;
    command.join();
    // Deliveries end before the component they reach goes away.
    consentry::hostkit::defaultDispatcher().stop();
    return status;
}

int runAtTerminal(const Options& options, Session& session)
{
    std::optional<consentry::engine::ConsoleUserInterface> userInterface;
    if (asksForConsent(options)) {
        userInterface.emplace(std::cin, std::cout, *session.store, *session.receipts, options.answer, requestFailed);
    }
    const int status = guarded([&] { return runCommand(options, session); });
    // Deliveries end before the components they use go away.
    consentry::hostkit::defaultDispatcher().stop();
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
    const bool dialog = asksForConsent(options) && !options.answer &&
                        (options.userInterface == "dialog" || (options.userInterface == "auto" && displayAvailable()));
    if (status == Decided && dialog && !canShowDialog()) {
        const char* const platform = std::getenv("QT_QPA_PLATFORM");
        status = fail(platform != nullptr && *platform != '\0'
                          ? std::string("no display to show the consent dialog on: no server answers for "
                                        "QT_QPA_PLATFORM=") +
                                platform + " (start one, or use --ui console)"
                          : "no display to show the consent dialog on (set DISPLAY, or use --ui console)");
    }
    if (status == Decided) {
        status = dialog ? runWithDialog(argc, argv, options, session) : runAtTerminal(options, session);
    }
    // What was not shown was not done: a full disk or a closed pipe on
    // standard output is a failure, not a silent success.
    if (!(std::cout << std::flush) && status != Failure) {
        status = fail("cannot write to standard output");
    }
    return status;
}
