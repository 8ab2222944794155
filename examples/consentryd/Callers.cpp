/*
 * Turns a connection's unique name into an identity that calls can be judged by: user, process,
 * sandbox, and a text for the receipts. identify() asks the bus for credentials, takes hold of the
 * process by a pidfd, reads its sandbox through /proc and looks last whether the process still
 * lives, so the order of its steps matters. A step that fails leaves a refusal text in the Caller.
 * of() keeps the outcome, refusals included, until forget(), and refusalFor() judges one
 * application against it.
 */
#include "Callers.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QVariantMap>

namespace {

// A descriptor closed with its scope.
struct Descriptor {
    // Below zero there is nothing to close, so the result of a failed open or dup can be wrapped
    // as it is.
    int fd = -1;
    explicit Descriptor(int value) : fd(value) {}
    ~Descriptor()
    {
        if (fd >= 0) {
            close(fd);
        }
    }
    // A copy would close the same number twice, the second time perhaps when it already belongs to
    // another file.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
};

std::string trimmed(const std::string& text)
{
    // Text of blanks alone has no beginning and gives the empty string; "name = x\r" loses its
    // carriage return.
    const auto begin = text.find_first_not_of(" \t\r");
    const auto end = text.find_last_not_of(" \t\r");
    return begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
}

// Reads at most 64 KiB of the regular file `name` below the directory
// `folder`, never through a link; false when there is none.
bool readBelow(int folder, const char* name, std::string& bytes)
{
    // O_NONBLOCK keeps the open from waiting for a writer if the name is a FIFO. The fstat below
    // judges the file that was opened, whatever the name comes to point to afterwards.
    Descriptor file(openat(folder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat status {};
    if (file.fd < 0 || fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size > 65536) {
        return false;
    }
    bytes.assign(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got = read(file.fd, bytes.data() + done, bytes.size() - done);
        // The file may have shrunk since fstat, or a read may fail: the loop ends, the resize
        // below drops the zero bytes never filled, and what was read still counts as found.
        if (got <= 0) {
            if (got < 0 && errno == EINTR) {
                continue;
            }
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    bytes.resize(done);
    return true;
}

// Whether the process a pidfd names has ended.
bool ended(int pidfd)
{
    // With a timeout of 0 poll only looks. A pidfd turns readable once its process has ended; an
    // error (-1) counts as ended too.
    pollfd watch{pidfd, POLLIN, 0};
    return poll(&watch, 1, 0) != 0;
}

}  // namespace

std::string Caller::refusalFor(const std::string& application) const
{
    // A refusal of the caller as a whole goes before the question of which application it names. A
    // caller with no sandbox passes for whichever one it names.
    if (!refusal.empty()) {
        return refusal;
    }
    if (sandboxed() && application != sandboxedApplication) {
        return "a sandboxed caller (" + sandbox + " " + sandboxedApplication +
               ") may act only on its own application, not on " + application;
    }
    return std::string();
}

std::string flatpakApplicationOf(const std::string& info)
{
    bool inApplication = false;
    std::string::size_type begin = 0;
    while (begin < info.size()) {
        // The last line may lack its newline: find then gives npos, and min takes the size
        // instead.
        const auto end = std::min(info.find('\n', begin), info.size());
        const std::string line = trimmed(info.substr(begin, end - begin));
        begin = end + 1;
        if (!line.empty() && line.front() == '[') {
            inApplication = line == "[Application]";
        } else if (inApplication && line.rfind("name", 0) == 0) {
            const auto equals = line.find('=');
            // Between the key and the '=' there may be nothing but blanks: "name =
            // org.example.App" gives the application, while "names=x" leaves "s" there and is
            // passed over.
            if (equals != std::string::npos && trimmed(line.substr(4, equals - 4)).empty()) {
                return trimmed(line.substr(equals + 1));
            }
        }
    }
    return std::string();
}

std::string snapNameOf(const std::string& label)
{
    // "snap.NAME.APP (enforce)" or "snap.NAME.hook.HOOK (complain)".
    if (label.rfind("snap.", 0) != 0) {
        return std::string();
    }
    // The search starts just after "snap.": in "snap.tool.run (enforce)" the next dot is at 9, so
    // 4 characters are taken, "tool".
    const auto dot = label.find('.', 5);
    return dot == std::string::npos ? std::string() : label.substr(5, dot - 5);
}

Callers::Callers(QDBusConnection connection) : bus(std::move(connection)) {}

const Caller& Callers::of(const QString& uniqueName)
{
    auto found = known.find(uniqueName);
    if (found == known.end()) {
        // The reference handed out points into the map. Entries added later do not move it;
        // forget() of this name ends it.
        found = known.emplace(uniqueName, identify(uniqueName)).first;
    }
    return found->second;
}

void Callers::forget(const QString& uniqueName)
{
    known.erase(uniqueName);
}

Caller Callers::identify(const QString& uniqueName) const
{
    Caller caller;
    QDBusMessage ask = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "GetConnectionCredentials");
    ask << uniqueName;
    const QDBusMessage reply = bus.call(ask);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        caller.refusal = "the bus does not say who the caller is: " + reply.errorMessage().toStdString();
        return caller;
    }
    const QVariantMap credentials = qdbus_cast<QVariantMap>(reply.arguments().constFirst());
    // A missing entry would read as 0 below, and uid 0 is root's, so both must be there.
    if (!credentials.contains("UnixUserID") || !credentials.contains("ProcessID")) {
        caller.refusal = "the bus does not say who the caller is";
        return caller;
    }
    caller.uid = credentials.value("UnixUserID").toUInt();
    caller.pid = static_cast<pid_t>(credentials.value("ProcessID").toUInt());
    if (caller.uid != getuid()) {
        caller.refusal = "a caller of another user (uid " + std::to_string(caller.uid) +
                         ") may not read or change this person's consent";
        return caller;
    }
    // The process itself, so that a pid given to another process meanwhile
    // cannot pass for it: the bus's own handle where it gives one, else one
    // taken now and checked still alive once its sandbox is read.
    int pidfd = -1;
    QDBusUnixFileDescriptor given;
    if (credentials.contains("ProcessFD")) {
        given = qvariant_cast<QDBusUnixFileDescriptor>(credentials.value("ProcessFD"));
        // The bus's object closes its own descriptor when it goes out of scope, so the Descriptor
        // below gets a duplicate to close.
        pidfd = given.isValid() ? dup(given.fileDescriptor()) : -1;
    }
    if (pidfd < 0) {
        pidfd = static_cast<int>(syscall(SYS_pidfd_open, caller.pid, 0));
    }
    Descriptor process(pidfd);
    // The connection still there once the handle is taken: a process that
    // had ended before (its pid free for another) has no connection left.
    QDBusMessage stillThere = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                             "org.freedesktop.DBus", "GetConnectionUnixProcessID");
    stillThere << uniqueName;
    const QDBusMessage again = bus.call(stillThere);
    if (again.type() != QDBusMessage::ReplyMessage ||
        static_cast<pid_t>(again.arguments().value(0).toUInt()) != caller.pid) {
        caller.refusal = "the caller left while it was identified";
        return caller;
    }
    // The caller's own root, so that the .flatpak-info read below is the one its sandbox shows it,
    // not one of this service's. O_PATH is enough to start an openat from.
    Descriptor root(open(("/proc/" + std::to_string(caller.pid) + "/root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (process.fd < 0 || root.fd < 0) {
        caller.refusal = "cannot tell whether the caller (pid " + std::to_string(caller.pid) +
                         ") is sandboxed: " + std::strerror(errno);
        return caller;
    }
    std::string info;
    // The label comes as bytes that may end in a NUL; c_str() below cuts it at the first one.
    const std::string label = credentials.value("LinuxSecurityLabel").toByteArray().toStdString();
    if (readBelow(root.fd, ".flatpak-info", info)) {
        caller.sandbox = "flatpak";
        caller.sandboxedApplication = flatpakApplicationOf(info);
        if (caller.sandboxedApplication.empty()) {
            caller.refusal = "a Flatpak whose /.flatpak-info names no application may not be served";
        }
    } else if (const std::string snap = snapNameOf(label.c_str()); !snap.empty()) {
        caller.sandbox = "snap";
        caller.sandboxedApplication = snap;
    }
    // readlink adds no terminating NUL, so the path is taken by its length. When it fails, a
    // caller with no sandbox is named by its pid alone.
    char executable[PATH_MAX] = {};
    const ssize_t length =
        readlink(("/proc/" + std::to_string(caller.pid) + "/exe").c_str(), executable, sizeof executable - 1);
    // This stands after the /proc reads on purpose: a process alive now has held its pid all
    // along, so what was read under that pid was its own.
    if (ended(process.fd)) {
        caller.refusal = "the caller (pid " + std::to_string(caller.pid) + ") ended while it was identified";
        return caller;
    }
    const std::string pidText = " (pid " + std::to_string(caller.pid) + ")";
    caller.program = caller.sandboxed() ? caller.sandbox + " " + caller.sandboxedApplication + pidText
                     : length > 0       ? std::string(executable, static_cast<std::size_t>(length)) + pidText
                                        : "pid " + std::to_string(caller.pid);
    return caller;
}
