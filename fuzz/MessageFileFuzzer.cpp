// Arbitrary bytes as a policy's message file: both request roads must carry
// exactly the bytes before the first NUL, and getPolicyMessage must hold one
// character per such byte.
#include <cstdint>
#include <string>

#include <QString>

#include "Consentry.h"
#include "ConsentryPrivateAccess.h"
#include "FuzzHost.h"
#include "LocalMessage.h"

namespace {

const char* const fuzzedPolicy = "Fuzzed";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using consentry_fuzz::fail;
    consentry_fuzz::FuzzHost& host = consentry_fuzz::fuzzHost();
    host.reset();
    // The request made for the previous input was never answered. Its pending mark would keep this
    // input's request from going out, and host.reset() does not touch it.
    ConsentryPrivateAccess::clearPendingConsents();

    const std::string bytes(reinterpret_cast<const char*>(data), size);
    // Without a NUL, find() returns npos and substr() keeps all bytes. The bytes "ab\0cd" give
    // "ab"; a leading NUL or an empty input gives an empty text, which must still be requested.
    const std::string expected = bytes.substr(0, bytes.find('\0'));
    host.messages.write(std::string("locale/en/") + fuzzedPolicy + ".msg", bytes);

    if (host.service->requestPolicyValue(fuzzedPolicy) != 0 || host.dispatcher.postCount() != 1) {
        fail("no request went out for the fuzzed message file");
    }
    if (consentry_fuzz::requestedText(host.dispatcher.posts().back()->getPayload()) != expected) {
        fail("the asynchronous request does not carry the bytes before the first NUL");
    }

    // The asynchronous request above is still outstanding, and a synchronous request for the same
    // policy would wait for its answer.
    ConsentryPrivateAccess::clearPendingConsents();
    std::string value;
    host.service->requestAndWaitPolicyValue(fuzzedPolicy, value);
    if (host.proxy.calls().size() != 1 ||
        consentry_fuzz::requestedText(host.proxy.calls().back().payload) != expected) {
        fail("the synchronous request does not carry the bytes before the first NUL");
    }

    QString text;
    // The size is compared as well as the text: the bytes E2 82 AC must become three characters,
    // not the single euro sign that UTF-8 decoding would make of them.
    if (ConsentryPrivateAccess::getPolicyMessage(fuzzedPolicy, text) != 0 ||
        text.size() != static_cast<qsizetype>(expected.size()) || text.toLatin1().toStdString() != expected) {
        fail("getPolicyMessage does not hold one character per byte");
    }
    return 0;
}
