#include "consentry/hostkit/InMemoryConfigurationManager.h"

#include "ReadMostly.h"

namespace consentry::hostkit {

// Reads take no lock, so that threads reading one decided policy do not
// queue on each other; a write copies the values, which a store of a host's
// settings can afford.
struct CONSENTRY_HOSTKIT_NO_EXPORT InMemoryConfigurationManager::Private {
    consentry::common::ReadMostly<std::map<std::string, std::string>> values;
};

InMemoryConfigurationManager::InMemoryConfigurationManager() : d(std::make_unique<Private>()) {}

InMemoryConfigurationManager::~InMemoryConfigurationManager() = default;

int InMemoryConfigurationManager::setValue(const std::string& key, const std::string& value, int)
{
    d->values.change([&](std::map<std::string, std::string>& values) { values[key] = value; });
    return 0;
}

int InMemoryConfigurationManager::getValue(const std::string& key, std::string& value, int)
{
    return d->values.read([&](const std::map<std::string, std::string>& values) {
        const auto found = values.find(key);
        if (found == values.end()) {
            return 1;
        }
        value = found->second;
        return 0;
    });
}

void InMemoryConfigurationManager::removeValue(const std::string& key)
{
    d->values.change([&](std::map<std::string, std::string>& values) { values.erase(key); });
}

void InMemoryConfigurationManager::clear()
{
    d->values.change([](std::map<std::string, std::string>& values) { values.clear(); });
}

std::map<std::string, std::string> InMemoryConfigurationManager::snapshot() const
{
    return d->values.read([](const std::map<std::string, std::string>& values) { return values; });
}

}  // namespace consentry::hostkit
