// Reaches the service's exported private operations, as a diagnostic tool
// embedded in a host would.
#ifndef CONSENTRY_TESTS_CONSENTRYPRIVATEACCESS_H
#define CONSENTRY_TESTS_CONSENTRYPRIVATEACCESS_H

#include <string>

#include <QString>

#include "Consentry.h"

class ConsentryPrivateAccess {
public:
    static std::string getPolicyFilename(const std::string& policyName)
    {
        return Consentry::getInstance()->getPolicyFilename(policyName);
    }
    static int getPolicyMessage(const std::string& policyName, QString& text)
    {
        return Consentry::getInstance()->getPolicyMessage(policyName, text);
    }
    static int clearPendingConsents() { return Consentry::getInstance()->clearPendingConsents(); }
};

#endif
