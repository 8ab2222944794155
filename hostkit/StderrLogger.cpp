/*
 * Writes log lines to a C stream, one whole line per call. Both levels take the same path through
 * writeLine(), so the output does not show which one was used.
 */
#include "consentry/hostkit/StderrLogger.h"
#include "Locks.h"

using consentry::common::Mutex;
using consentry::common::MutexLock;

namespace consentry::hostkit {

struct CONSENTRY_HOSTKIT_NO_EXPORT StderrLogger::Private {
    void writeLine(const std::string& line)
    {
        // The line and its newline are joined before locking, which keeps the allocation outside
        // the lock and needs a single write.
        std::string whole = line;
        whole += '\n';
        MutexLock lock(mutex);
        std::fwrite(whole.data(), 1, whole.size(), stream);
        // Flushed per line, so a later crash does not lose lines still in the stream's buffer.
        std::fflush(stream);
    }

    std::FILE* stream;
    // Lines from several threads must never interleave.
    Mutex mutex;
};

// The stream is borrowed: nothing here closes it, and it must stay open as long as the logger is
// used.
StderrLogger::StderrLogger(std::FILE* stream) : d(std::make_unique<Private>())
{
    d->stream = stream;
}

StderrLogger::~StderrLogger() = default;

void StderrLogger::logInfo(const std::string& line)
{
    d->writeLine(line);
}

void StderrLogger::logError(const std::string& line)
{
    d->writeLine(line);
}

}  // namespace consentry::hostkit
