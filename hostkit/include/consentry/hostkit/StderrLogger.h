// StderrLogger: writes each line whole to standard error.
#ifndef CONSENTRY_HOSTKIT_STDERRLOGGER_H
#define CONSENTRY_HOSTKIT_STDERRLOGGER_H

#include <cstdio>
#include <memory>
#include <string>

#include "Logger.h"
#include "consentry/hostkit/HostKitExport.h"

namespace consentry::hostkit {

class CONSENTRY_HOSTKIT_EXPORT StderrLogger : public Logger {
public:
    // Writes to `stream`, which must outlive the logger.
    explicit StderrLogger(std::FILE* stream = stderr);
    ~StderrLogger() override;
    StderrLogger(const StderrLogger&) = delete;
    StderrLogger& operator=(const StderrLogger&) = delete;

    void logInfo(const std::string& line) override;
    void logError(const std::string& line) override;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

}  // namespace consentry::hostkit

#endif
