// Who is asking: a bus caller's identity, taken from the bus's credentials
// and from what its sandbox says of it, never from its words.
#ifndef CONSENTRYD_CALLERS_H
#define CONSENTRYD_CALLERS_H

#include <sys/types.h>

#include <map>
#include <string>

#include <QDBusConnection>
#include <QString>

struct Caller {
    uid_t uid = static_cast<uid_t>(-1);
    pid_t pid = 0;
    // The sandbox's name for the caller's application ("flatpak" with the
    // [Application] name of its /.flatpak-info, "snap" with its snap's
    // name), or none for a program of the person's own session.
    std::string sandbox;
    std::string sandboxedApplication;
    // What the receipts say asked: "/usr/bin/python3 (pid 4242)", or
    // "flatpak org.example.App (pid 4242)".
    std::string program;
    // Why nothing is served to it ("" when it may be served).
    std::string refusal;

    bool sandboxed() const { return !sandbox.empty(); }
    // Why it may not act on `application` ("" when it may).
    std::string refusalFor(const std::string& application) const;
};

// The [Application] name of a Flatpak's /.flatpak-info (INI); "" for none.
std::string flatpakApplicationOf(const std::string& info);
// The snap's name in an AppArmor label ("snap.NAME.APP (enforce)"), "" for
// a label of no snap.
std::string snapNameOf(const std::string& label);

// Each connection's identity, asked of the bus once: a unique name is never
// given to another connection while the bus runs.
class Callers {
public:
    explicit Callers(QDBusConnection bus);

    const Caller& of(const QString& uniqueName);
    // The connection went: its identity goes with it.
    void forget(const QString& uniqueName);

private:
    Caller identify(const QString& uniqueName) const;

    QDBusConnection bus;
    std::map<QString, Caller> known;
};

#endif
