// Runs a program as a person or a script would, and collects what it said.
#ifndef CONSENTRY_TESTS_PROCESSRUNNER_H
#define CONSENTRY_TESTS_PROCESSRUNNER_H

#include <string>
#include <vector>

namespace testing_host {

struct ProcessResult {
    int exitStatus = -1;  // -1 when it did not exit normally
    std::string standardOutput;
    std::string standardError;
};

// Runs `program` with `arguments` (any bytes, passed exactly) and this
// process's environment with `environment`'s "NAME=value" entries in force,
// feeding it `input` on standard input. Throws std::system_error when the
// program cannot be started. A run silent for 60 s is killed (exitStatus -1).
// Child processes that a test must kill at a chosen moment, or give a
// terminal, are forked by the test itself.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& input = std::string(), const std::vector<std::string>& environment = {});

// A program left running beside the test, spoken to line by line through
// its standard input and read line by line on its standard output and
// error. On destruction its input is closed and it is sent SIGTERM, then
// waited for.
class RunningProcess {
public:
    // Throws std::system_error when the program cannot be started.
    RunningProcess(const std::string& program, const std::vector<std::string>& arguments,
                   const std::vector<std::string>& environment = {});
    ~RunningProcess();
    RunningProcess(const RunningProcess&) = delete;
    RunningProcess& operator=(const RunningProcess&) = delete;

    // False once the program no longer reads.
    bool writeLine(const std::string& line);
    // The next line (without its end) on standard output or standard error;
    // "" when none comes within `limitSeconds`.
    std::string nextLine(int limitSeconds = 5) { return nextLineOf(streams[0], limitSeconds); }
    std::string nextErrorLine(int limitSeconds = 5) { return nextLineOf(streams[1], limitSeconds); }
    int processId() const { return child; }

private:
    struct Stream {
        int descriptor = -1;
        std::string buffered;
    };
    static std::string nextLineOf(Stream& stream, int limitSeconds);

    int child = -1;
    int input = -1;
    Stream streams[2];
};

}  // namespace testing_host

#endif
