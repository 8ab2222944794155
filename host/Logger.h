// Logger: the host's logger.
//
// A process-wide object reached through getDefaultInstance(), owned by the
// host. Components keep the pointer for their whole life.
//
// Thread safety: every operation may be called from any thread at once; each
// call hands over one finished line, which the logger keeps whole.
#ifndef CONSENTRY_HOST_LOGGER_H
#define CONSENTRY_HOST_LOGGER_H

#include <string>

#include "HostExport.h"

class HOST_CLASS Logger {
public:
    // Never null; the logger outlives every caller.
    static Logger* getDefaultInstance();

    virtual ~Logger();

    virtual void logInfo(const std::string& line) = 0;
    virtual void logError(const std::string& line) = 0;
};

#endif
