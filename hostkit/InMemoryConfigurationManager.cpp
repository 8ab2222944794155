#include "consentry/hostkit/InMemoryConfigurationManager.h"

#include <mutex>

namespace hostkit {

int InMemoryConfigurationManager::setValue(const std::string& key, const std::string& value, int)
{
    std::unique_lock<std::shared_mutex> lock(mutex);
    values[key] = value;
    return 0;
}

int InMemoryConfigurationManager::getValue(const std::string& key, std::string& value, int)
{
    std::shared_lock<std::shared_mutex> lock(mutex);
    const auto found = values.find(key);
    if (found == values.end()) {
        return 1;
    }
    value = found->second;
    return 0;
}

void InMemoryConfigurationManager::removeValue(const std::string& key)
{
    std::unique_lock<std::shared_mutex> lock(mutex);
    values.erase(key);
}

void InMemoryConfigurationManager::clear()
{
    std::unique_lock<std::shared_mutex> lock(mutex);
    values.clear();
}

std::map<std::string, std::string> InMemoryConfigurationManager::snapshot() const
{
    std::shared_lock<std::shared_mutex> lock(mutex);
    return values;
}

}  // namespace hostkit
