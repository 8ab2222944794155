#include "consentry/hostkit/StderrLogger.h"

namespace hostkit {

StderrLogger::StderrLogger(std::FILE* theStream) : stream(theStream) {}

void StderrLogger::logInfo(const std::string& line)
{
    writeLine(line);
}

void StderrLogger::logError(const std::string& line)
{
    writeLine(line);
}

void StderrLogger::writeLine(const std::string& line)
{
    std::string whole = line;
    whole += '\n';
    std::lock_guard<std::mutex> lock(mutex);
    std::fwrite(whole.data(), 1, whole.size(), stream);
    std::fflush(stream);
}

}  // namespace hostkit
