/*
 * Starts child programs with their three standard streams on pipes and talks to them in one of two
 * ways. runProcess() feeds the whole input, collects both outputs until they close and returns
 * them with the exit status. RunningProcess keeps the child alive for an exchange line by line,
 * and its destructor ends and reaps it. Both start the child through spawnWithPipes() and write
 * through writeWithoutSigpipe(), so a child that has stopped reading shows up as a failed write
 * and does not kill this process.
 */
#include "ProcessRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

extern char** environ;

namespace testing_host {

namespace {

// Takes the error number as an argument because posix_spawn returns its error, while pipe2 leaves
// it in errno.
[[noreturn]] void failWith(const char* what, int error)
{
    throw std::system_error(error, std::generic_category(), what);
}

// This process's environment with `assignments` ("NAME=value") in force.
std::vector<std::string> environmentWith(const std::vector<std::string>& assignments)
{
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        entries.emplace_back(*entry);
    }
    for (const std::string& assignment : assignments) {
        // The name keeps its "=", so "PATH=/bin" replaces "PATH=..." but leaves "PATHS=..." alone.
        // Of two assignments to one name, the later wins, since it erases the earlier.
        const std::string name = assignment.substr(0, assignment.find('=') + 1);
        for (auto it = entries.begin(); it != entries.end();) {
            it = it->compare(0, name.size(), name) == 0 ? entries.erase(it) : it + 1;
        }
        entries.push_back(assignment);
    }
    return entries;
}

// The pointers lead into the given strings, which must outlive the result and stay unchanged while
// it is used. The null at the end marks where the list stops for posix_spawn.
std::vector<char*> pointersTo(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (std::string& text : strings) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// Writes what it can to a pipe whose reader may be gone. SIGPIPE is held
// back on this thread only, and one it raised is taken back, so that neither
// this process nor its other threads change how they treat the signal.
ssize_t writeWithoutSigpipe(int fd, const char* data, std::size_t size)
{
    sigset_t pipeSignal;
    sigset_t before;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &before);
    const ssize_t written = write(fd, data, size);
    // Saved at once, because the signal calls below may overwrite errno before the caller reads
    // it.
    const int error = errno;
    if (written < 0 && error == EPIPE) {
        const timespec now{0, 0};
        // The zero timeout takes the pending signal without waiting. Left pending, it would be
        // delivered as soon as the old mask is restored.
        sigtimedwait(&pipeSignal, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    errno = error;
    return written;
}

// Starts `program` with pipes for its standard input, output and error;
// `ends` receives this side's three ends (input, output, error).
pid_t spawnWithPipes(const std::string& program, const std::vector<std::string>& arguments,
                     const std::vector<std::string>& environment, int (&ends)[3])
{
    // Close-on-exec everywhere; the child's ends become its 0, 1 and 2.
    int in[2], out[2], err[2];
    for (int* pair : {in, out, err}) {
        if (pipe2(pair, O_CLOEXEC) != 0) {
            failWith("pipe2", errno);
        }
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicates on 0, 1 and 2 do not inherit close-on-exec, so they survive into the program
    // while the original pipe descriptors close.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // The program's path doubles as its argument zero. It is used as given, with no search through
    // PATH.
    std::vector<std::string> argumentStrings{program};
    argumentStrings.insert(argumentStrings.end(), arguments.begin(), arguments.end());
    std::vector<std::string> environmentStrings = environmentWith(environment);
    const std::vector<char*> argv = pointersTo(argumentStrings);
    const std::vector<char*> envp = pointersTo(environmentStrings);
    pid_t child = -1;
    const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The child has its own copies by now. If this process kept the write ends of the output
    // pipes, reading them would never reach the end.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (spawned != 0) {
        for (int fd : {in[1], out[0], err[0]}) {
            close(fd);
        }
        failWith(("cannot start " + program).c_str(), spawned);
    }
    ends[0] = in[1];
    ends[1] = out[0];
    ends[2] = err[0];
    return child;
}

}  // namespace

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& input, const std::vector<std::string>& environment)
{
    int ends[3];
    const pid_t child = spawnWithPipes(program, arguments, environment, ends);
    int in[2] = {-1, ends[0]};
    int out[2] = {ends[1], -1};
    int err[2] = {ends[2], -1};

    std::size_t written = 0;
    if (input.empty()) {
        close(in[1]);
        in[1] = -1;
    }
    ProcessResult result;
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    // Counts the two outputs only, so the loop ends when both have closed, even if some input is
    // still unsent.
    int open = 2;
    while (open > 0) {
        const nfds_t count = in[1] >= 0 ? 3 : 2;
        // The minute restarts with each event, so it limits silence and not the total run. After
        // the kill, the output gathered so far is still returned, with exit status -1.
        if (poll(fds, count, 60000) <= 0) {
            kill(child, SIGKILL);
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up can arrive without readable data; the read then returns 0 and closes this
            // stream. Setting the entry to -1 makes poll skip it from then on.
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP)) != 0) {
                char buffer[4096];
                const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
                if (got <= 0) {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    --open;
                } else {
                    (i == 0 ? result.standardOutput : result.standardError)
                        .append(buffer, static_cast<std::size_t>(got));
                }
            }
        }
        // An error or hang-up means the child no longer reads. The write is tried all the same,
        // fails, and so closes the input and drops the rest.
        if (in[1] >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            const ssize_t sent = writeWithoutSigpipe(in[1], input.data() + written, input.size() - written);
            if (sent > 0) {
                written += static_cast<std::size_t>(sent);
            }
            if (sent <= 0 || written == input.size()) {
                close(in[1]);
                in[1] = -1;
                fds[2].fd = -1;
            }
        }
    }
    // Closes what the loop left open before waiting, so a child still reading its input sees the
    // end of it.
    for (int fd : {in[1], fds[0].fd, fds[1].fd}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A child ended by a signal has no exit code and is reported as -1.
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

RunningProcess::RunningProcess(const std::string& program, const std::vector<std::string>& arguments,
                               const std::vector<std::string>& environment)
{
    int ends[3];
    // If this throws, the object was never constructed and the destructor does not run.
    child = spawnWithPipes(program, arguments, environment, ends);
    input = ends[0];
    streams[0].descriptor = ends[1];
    streams[1].descriptor = ends[2];
}

RunningProcess::~RunningProcess()
{
    close(input);
    kill(child, SIGTERM);
    // Waits without a limit, so the program has to end on SIGTERM or at the end of its input.
    waitpid(child, nullptr, 0);
    for (const Stream& stream : streams) {
        close(stream.descriptor);
    }
}

bool RunningProcess::writeLine(const std::string& line)
{
    const std::string bytes = line + "\n";
    // True only when the line and its newline went out in one write; a program that has closed its
    // input gives false.
    return writeWithoutSigpipe(input, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

std::string RunningProcess::nextLineOf(Stream& stream, int limitSeconds)
{
    int waitedMilliseconds = 0;
    // A line already buffered is returned without polling, even with a limit of 0. Only polls that
    // bring nothing count towards the limit: 2 seconds allow 20 of them at 100 ms each.
    while (stream.buffered.find('\n') == std::string::npos && waitedMilliseconds < limitSeconds * 1000) {
        pollfd ready{stream.descriptor, POLLIN, 0};
        char bytes[4096];
        ssize_t got = 0;
        const int polled = poll(&ready, 1, 100);
        if (polled == 1 && (got = read(stream.descriptor, bytes, sizeof bytes)) > 0) {
            stream.buffered.append(bytes, static_cast<std::size_t>(got));
        } else if (polled == 1) {
            break;  // the program closed it
        } else {
            waitedMilliseconds += 100;
        }
    }
    const std::size_t end = stream.buffered.find('\n');
    if (end == std::string::npos) {
        // Also the result for a blank line, so callers cannot tell the two apart. An unfinished
        // line stays buffered for the next call.
        return "";
    }
    const std::string line = stream.buffered.substr(0, end);
    // One read may bring several lines: from "a\nb\nc" this call returns "a" and the next "b",
    // while "c" waits for its newline.
    stream.buffered.erase(0, end + 1);
    return line;
}

}  // namespace testing_host
