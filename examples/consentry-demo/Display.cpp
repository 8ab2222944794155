#include "Display.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Connects to a local socket, in the file system or (with a leading NUL)
// in the abstract namespace.
bool answers(const std::string& address)
{
    sockaddr_un socketAddress{};
    if (address.empty() || address.size() >= sizeof socketAddress.sun_path) {
        return false;
    }
    socketAddress.sun_family = AF_UNIX;
    std::memcpy(socketAddress.sun_path, address.data(), address.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
    const bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&socketAddress), length) == 0;
    close(fd);
    return connected;
}

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

bool compositorAnswers()
{
    // Unset, Qt and libwayland try "wayland-0".
    std::string wayland = environment("WAYLAND_DISPLAY");
    if (wayland.empty()) {
        wayland = "wayland-0";
    }
    const std::string runtime = environment("XDG_RUNTIME_DIR");
    return answers(wayland.front() == '/' ? wayland : runtime + "/" + wayland);
}

bool xServerAnswers()
{
    const std::string display = environment("DISPLAY");
    if (display.empty()) {
        return false;
    }
    if (display.front() != ':') {
        return true;  // host:N goes over the network; let Qt try it
    }
    const std::string number = display.substr(1, display.find('.') - 1);
    const std::string socketPath = "/tmp/.X11-unix/X" + number;
    return answers(socketPath) || answers(std::string(1, '\0') + socketPath);
}

}  // namespace

bool displayAvailable()
{
    return (!environment("WAYLAND_DISPLAY").empty() && compositorAnswers()) || xServerAnswers();
}

bool canShowDialog()
{
    const std::string platforms = environment("QT_QPA_PLATFORM");
    if (platforms.empty()) {
        return displayAvailable();
    }
    // Qt tries each platform of "a;b" in turn and aborts when none starts:
    // the ones that need a server are asked for theirs first.
    std::string::size_type begin = 0;
    while (begin <= platforms.size()) {
        const std::string::size_type end = std::min(platforms.find(';', begin), platforms.size());
        const std::string entry = platforms.substr(begin, end - begin);
        const std::string name = entry.substr(0, entry.find(':'));
        if (name.rfind("wayland", 0) == 0 ? compositorAnswers() : name == "xcb" ? xServerAnswers() : !name.empty()) {
            return true;
        }
        begin = end + 1;
    }
    return false;
}
