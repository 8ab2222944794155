// StderrLogger: writes each line whole to standard error.
#ifndef CONSENTRY_HOSTKIT_STDERRLOGGER_H
#define CONSENTRY_HOSTKIT_STDERRLOGGER_H

#include <cstdio>
#include <mutex>
#include <string>

#include "Logger.h"
#include "consentry/hostkit/HostKitExport.h"

namespace hostkit {

class HOSTKIT_EXPORT StderrLogger : public Logger {
public:
    // Writes to `stream`, which must outlive the logger.
    explicit StderrLogger(std::FILE* stream = stderr);

    void logInfo(const std::string& line) override;
    void logError(const std::string& line) override;

private:
    HOSTKIT_NO_EXPORT void writeLine(const std::string& line);

    std::FILE* stream;
    // Lines from several threads must never interleave.
    std::mutex mutex;
};

}  // namespace hostkit

#endif
