// InMemoryConfigurationManager: a thread-safe configuration store in memory.
#ifndef CONSENTRY_HOSTKIT_INMEMORYCONFIGURATIONMANAGER_H
#define CONSENTRY_HOSTKIT_INMEMORYCONFIGURATIONMANAGER_H

#include <map>
#include <memory>
#include <string>

#include "ConfigurationManager.h"
#include "consentry/hostkit/HostKitExport.h"

namespace consentry::hostkit {

class CONSENTRY_HOSTKIT_EXPORT InMemoryConfigurationManager : public ConfigurationManager {
public:
    InMemoryConfigurationManager();
    // Declared here without a body because unique_ptr can delete Private only where that type is
    // complete, and in this header it is not.
    ~InMemoryConfigurationManager() override;
    InMemoryConfigurationManager(const InMemoryConfigurationManager&) = delete;
    InMemoryConfigurationManager& operator=(const InMemoryConfigurationManager&) = delete;

    // Always 0.
    int setValue(const std::string& key, const std::string& value, int flags) override;
    // 1 for a key that was never written (or was removed).
    int getValue(const std::string& key, std::string& value, int flags) override;

    // Reports nothing back, so a caller that must know whether the key existed has to ask
    // getValue() first.
    void removeValue(const std::string& key);
    void clear();
    // Returns the map by value, so the caller can walk or change the result without touching the
    // store.
    std::map<std::string, std::string> snapshot() const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

}  // namespace consentry::hostkit

#endif
