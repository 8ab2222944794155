/*
 * Runs one thread that polls two descriptors, an eventfd for wake() and an inotify one for the
 * folder, and gathers what it finds into a Wakeup for the handler. The watch descriptor is touched
 * by the constructor before the thread starts and by that thread afterwards, so it needs no lock;
 * other threads learn its state from the atomic flag. Stopping goes through the same eventfd, so a
 * sleeping thread ends without waiting for its timeout.
 */
#include "FolderWatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace consentry::common {

FolderWatch::FolderWatch(Options theOptions, Handler theHandler)
    : options(std::move(theOptions)), handler(std::move(theHandler))
{
    wakeDescriptor = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (!options.folder.empty()) {
        inotifyDescriptor = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        // With no later try allowed, the inotify descriptor is given up, and the thread polls the
        // eventfd alone.
        if (!addWatch() && !options.folderMayComeLater && inotifyDescriptor >= 0) {
            ::close(inotifyDescriptor);
            inotifyDescriptor = -1;
        }
    }
    // Started last, because run() reads the descriptors set above.
    thread = std::thread([this] { run(); });
}

FolderWatch::~FolderWatch()
{
    // The flag is set before the wake so that the woken thread sees it, and the descriptors are
    // closed only after the join because run() polls them until then.
    stopping.store(true, std::memory_order_release);
    wake();
    thread.join();
    for (const int descriptor : {wakeDescriptor, inotifyDescriptor}) {
        if (descriptor >= 0) {
            ::close(descriptor);
        }
    }
}

void FolderWatch::wake()
{
    if (wakeDescriptor >= 0) {
        const std::uint64_t one = 1;
        // The eventfd adds up its writes, so several wakes before the thread reads it become one.
        // A write refused because the counter is full loses nothing: the descriptor is already
        // readable.
        [[maybe_unused]] const ssize_t written = ::write(wakeDescriptor, &one, sizeof one);
    }
}

// Does nothing when a watch already stands, so run() can call it on each pass.
bool FolderWatch::addWatch()
{
    if (inotifyDescriptor < 0 || watchDescriptor >= 0) {
        return watchDescriptor >= 0;
    }
    watchDescriptor = ::inotify_add_watch(inotifyDescriptor, options.folder.c_str(), options.events);
    watched.store(watchDescriptor >= 0, std::memory_order_release);
    return watchDescriptor >= 0;
}

void FolderWatch::run()
{
    // Reads every pending event into `wakeup`.
    const auto drain = [this](Wakeup& wakeup) {
        alignas(inotify_event) char events[4096];
        ssize_t got = 0;
        // The descriptor does not block, so the read fails once the queue is empty and ends the
        // loop.
        while ((got = ::read(inotifyDescriptor, events, sizeof events)) > 0) {
            for (char* at = events; at < events + got;) {
                const auto* const event = reinterpret_cast<const inotify_event*>(at);
                if ((event->mask & IN_Q_OVERFLOW) != 0) {
                    wakeup.overflow = true;
                }
                if ((event->mask & IN_IGNORED) != 0) {
                    // The folder went: watched again once it is back.
                    watchDescriptor = -1;
                    watched.store(false, std::memory_order_release);
                }
                if (event->len != 0) {
                    wakeup.names.emplace_back(event->name);
                } else {
                    wakeup.folderItself = true;
                }
                // Events vary in length: len counts the name with its padding, and is 0 when there
                // is no name.
                at += sizeof(inotify_event) + event->len;
            }
        }
    };
    while (!stopping.load(std::memory_order_acquire)) {
        if (options.folderMayComeLater) {
            addWatch();
        }
        const bool inotify = inotifyDescriptor >= 0 && watchDescriptor >= 0;
        pollfd waits[2] = {{wakeDescriptor, POLLIN, 0}, {inotifyDescriptor, POLLIN, 0}};
        // While the folder is missing, the unwatched timeout is also the pause between tries to
        // watch it.
        const int ready = ::poll(waits, inotifyDescriptor >= 0 ? 2 : 1,
                                 inotify ? options.timeoutMilliseconds : options.unwatchedTimeoutMilliseconds);
        if (stopping.load(std::memory_order_acquire)) {
            return;
        }
        Wakeup wakeup;
        wakeup.timedOut = ready == 0;
        if (ready > 0 && (waits[0].revents & POLLIN) != 0) {
            std::uint64_t count = 0;
            // Reading sets the counter back to 0; otherwise the next poll would return at once.
            wakeup.woken = ::read(wakeDescriptor, &count, sizeof count) > 0;
        }
        if (ready > 0 && inotifyDescriptor >= 0 && (waits[1].revents & POLLIN) != 0) {
            drain(wakeup);
            if (options.settleMilliseconds > 0) {
                pollfd settle{inotifyDescriptor, POLLIN, 0};
                // Each new change starts the wait again: with 200 ms, changes at 0, 150 and 300 ms
                // reach the handler together at about 500. A wake() meanwhile stays in the eventfd
                // for the next pass.
                while (!stopping.load(std::memory_order_acquire) &&
                       ::poll(&settle, 1, options.settleMilliseconds) > 0) {
                    drain(wakeup);
                }
            }
        }
        // Checked again because stopping may be what ended the settling, and the handler is not to
        // be called then.
        if (stopping.load(std::memory_order_acquire)) {
            return;
        }
        handler(wakeup);
    }
}

}  // namespace consentry::common
