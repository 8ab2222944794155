#include "Display.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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

}  // namespace

bool displayAvailable()
{
    const std::string wayland = environment("WAYLAND_DISPLAY");
    if (!wayland.empty()) {
        const std::string runtime = environment("XDG_RUNTIME_DIR");
        if (answers(wayland.front() == '/' ? wayland : runtime + "/" + wayland)) {
            return true;
        }
    }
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

bool canShowDialog()
{
    return !environment("QT_QPA_PLATFORM").empty() || displayAvailable();
}
