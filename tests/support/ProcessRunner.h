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

}  // namespace testing_host

#endif
