// PolicyEntityPayload: the payload of consent requests and their answers.
//
// Holds three 8-bit strings: the policy name, a message text (the consent
// text, in a request) and the policy value (empty in a request, the user's
// decision in an answer). Immutable once built, so any thread may read it.
#ifndef CONSENTRY_HOST_POLICYENTITYPAYLOAD_H
#define CONSENTRY_HOST_POLICYENTITYPAYLOAD_H

#include <string>

#include "HostExport.h"
#include "ISerializable.h"

class HOST_CLASS PolicyEntityPayload : public ISerializable {
public:
    PolicyEntityPayload(const std::string& policyName, const std::string& messageText, const std::string& policyValue);

    // "PolicyEntity", whatever the strings hold. Defined by the consent
    // library, which therefore also carries this class's vtable and typeinfo.
    std::string getSerializableType() const override;
    ~PolicyEntityPayload() override;

    std::string getPolicyName() const;
    std::string getMessageText() const;
    std::string getPolicyValue() const;

private:
    std::string policyName;
    std::string messageText;
    std::string policyValue;
};

#endif
