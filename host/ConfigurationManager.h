// ConfigurationManager: the host's configuration store.
//
// A process-wide object reached through getDefaultInstance(), owned by the
// host and never by its callers. Keys are slash-separated paths such as
// "Policies/UsageStatistics"; values are 8-bit strings, stored and returned
// byte for byte.
//
// Thread safety: every operation may be called from any thread at once. A
// setValue() that returned 0 is seen by the next getValue() of the same key on
// any thread.
//
// Results: 0 on success, anything else on failure. After a failed getValue()
// the value argument is unspecified; callers substitute their own default.
// The integer argument is reserved for the host and always passed as 0.
#ifndef CONSENTRY_HOST_CONFIGURATIONMANAGER_H
#define CONSENTRY_HOST_CONFIGURATIONMANAGER_H

#include <string>

#include "HostExport.h"

class HOST_CLASS ConfigurationManager {
public:
    // Never null; the store outlives every caller.
    static ConfigurationManager* getDefaultInstance();

    virtual ~ConfigurationManager();

    virtual int setValue(const std::string& key, const std::string& value, int flags) = 0;

    // Returns nonzero when the key is not held or cannot be read.
    virtual int getValue(const std::string& key, std::string& value, int flags) = 0;
};

#endif
