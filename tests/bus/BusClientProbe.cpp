// The SDK's Qt client over the bus, as a process with no store of its own
// uses it: reads a decision, records a use under it, withdraws it, asks it
// again, and hears a change made elsewhere. Says each step on a line of its
// own, so that the test drives the person's part as they come.
//   consentry-bus-client-probe APP POLICY OTHER_POLICY
#include <iostream>

#include <QCoreApplication>
#include <QTimer>

#include "consentry/engine/ConsentBusClient.h"

using consentry::engine::ConsentBusClient;

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    if (argc != 4) {
        std::cerr << "usage: consentry-bus-client-probe APP POLICY OTHER_POLICY\n";
        return 2;
    }
    const QString policy = argv[2];
    const QString other = argv[3];
    ConsentBusClient client(argv[1]);
    bool used = false;
    const auto say = [](const QString& line) {
        std::cout << line.toStdString() << std::endl;
    };
    QObject::connect(&client, &ConsentBusClient::decisionChanged, [&](const QString& name, const QString& value) {
        say("changed " + name + "=" + value);
        if (name == policy && value != "Prompt" && !used) {
            used = true;
            client.recordUse(policy, "qt-report", "https://stats.example", "qt");
        } else if (name == other && value == "Prompt") {
            QCoreApplication::exit(0);
        }
    });
    QObject::connect(&client, &ConsentBusClient::useRecorded, [&](const QString& name) {
        say("use recorded " + name);
        client.withdraw(policy);
    });
    QObject::connect(&client, &ConsentBusClient::useRefused,
                     [&](const QString& name, const QString& why) { say("use refused " + name + ": " + why); });
    QObject::connect(&client, &ConsentBusClient::withdrawn, [&](const QString& name) {
        say("withdrawn " + name);
        say("asking " + name);
        client.ask(name);
    });
    QObject::connect(&client, &ConsentBusClient::withdrawFailed,
                     [&](const QString& name, const QString& why) { say("withdraw failed " + name + ": " + why); });
    QObject::connect(&client, &ConsentBusClient::answered, [&](const QString& name, const QString& value) {
        say("answered " + name + "=" + value);
        // Heard from the service as the other's change comes, by anyone.
        client.value(other);
        QTimer::singleShot(500, [&] { say("listening"); });
    });
    QObject::connect(&client, &ConsentBusClient::askFailed,
                     [&](const QString& name, const QString& why) { say("ask failed " + name + ": " + why); });
    say("read " + policy + "=" + client.value(policy));
    QTimer::singleShot(90000, [] { QCoreApplication::exit(1); });
    return QCoreApplication::exec();
}
