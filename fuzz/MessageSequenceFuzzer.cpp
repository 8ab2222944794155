// Feeds the service a sequence of calls and bus messages decoded from the
// input: answers of every shape from anyone, asynchronous and synchronous
// requests, clears, refused posts and writes. Besides surviving all of it,
// the service must match a model of its registry: a policy is written only
// as the first answer to a request that went out, or as the reply to the
// synchronous request for that very policy.
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>
#include <boost/pointer_cast.hpp>

#include "BusHelpers.h"
#include "Consentry.h"
#include "ConsentryPrivateAccess.h"
#include "FuzzHost.h"
#include "LocalMessage.h"
#include "PolicyEntityPayload.h"
#include "consentry/hostkit/HostKit.h"

namespace {

using consentry_fuzz::fail;

const char* const serviceTopic = "target://Client/Component/Consentry";
const char* const responseType = "PolicyConsentResponse";

// Policies with a message file, and the text each request must carry.
const std::map<std::string, std::string> textOf = {
    {"UsageStatistics", "May we count how you use this?"},
    {"CrashReports", std::string("Send crash reports?\0hidden tail", 31)},
    {"Network/Proxy", ""},
};

// A payload that is present but is no policy payload, so that the service meets a failing cast as
// well as a null pointer.
class OtherPayload : public ISerializable {
public:
    std::string getSerializableType() const override { return "Other"; }
};

void writeMessageFiles(consentry_fuzz::FuzzHost& host)
{
    // Once per process is enough, because host.reset() keeps the message folder and no step
    // changes these files.
    static bool written = false;
    if (!written) {
        for (const auto& entry : textOf) {
            host.messages.write("locale/en/" + entry.first + ".msg", entry.second);
        }
        written = true;
    }
}

// The part of the file before the first NUL: for CrashReports the 31 bytes shrink to the 19 of
// "Send crash reports?". at() throws for a name outside textOf, so callers test count() first.
std::string expectedText(const std::string& name)
{
    const std::string& bytes = textOf.at(name);
    return bytes.substr(0, bytes.find('\0'));
}

// Three names have a message file and "Forged" has none. The default case gives up to 24 arbitrary
// bytes, which may be empty or happen to equal one of the fixed names.
std::string pickName(FuzzedDataProvider& input)
{
    switch (input.ConsumeIntegralInRange<int>(0, 4)) {
        case 0:
            return "UsageStatistics";
        case 1:
            return "CrashReports";
        case 2:
            return "Network/Proxy";
        case 3:
            return "Forged";
        default:
            return input.ConsumeRandomLengthString(24);
    }
}

// Sets name and value only when it returns a policy payload; otherwise both stay as the caller
// left them. Draws 2 and 3 share the default case, so policy payloads come up more often than null
// or foreign ones.
boost::shared_ptr<ISerializable> pickPayload(FuzzedDataProvider& input, std::string& name, std::string& value)
{
    switch (input.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
            return boost::shared_ptr<ISerializable>();
        case 1:
            return boost::shared_ptr<ISerializable>(new OtherPayload());
        default:
            name = pickName(input);
            value = input.ConsumeRandomLengthString(16);
            return boost::shared_ptr<ISerializable>(
                new PolicyEntityPayload(name, input.ConsumeRandomLengthString(16), value));
    }
}

boost::shared_ptr<LocalMessage> messageFromUserInterface(const std::string& type, const std::string& target,
                                                         boost::shared_ptr<ISerializable> payload)
{
    return consentry::makeMessage(type, "event://Client/Component/UIManager", target, payload);
}

// Runs the service beside a small model of it. Each step picks an action, calls the service, and
// compares the writes, posts and results with what the model allows. The model is the pending set
// plus the store's own content, so a step that changes the service's registry must change pending
// in the same way.
class Run {
public:
    explicit Run(FuzzedDataProvider& input) : input(input), host(consentry_fuzz::fuzzHost()) {}

    void step()
    {
        // Taken before the action, so that newWrites() counts this step alone.
        writesBefore = host.store.writeCount();
        switch (input.ConsumeIntegralInRange<int>(0, 6)) {
            case 0:
                deliver();
                break;
            case 1:
                requestAsync();
                break;
            case 2:
                requestSync();
                break;
            case 3:
                ConsentryPrivateAccess::clearPendingConsents();
                // Both sides forget together. An answer to a request made before this point must
                // then be ignored.
                pending.clear();
                expectNoWrite();
                break;
            case 4:
                read();
                break;
            case 5:
                // The fault stays in force for later steps until another draw changes it or the
                // next input resets the host. The write checks still hold, since a refused write
                // is recorded too.
                host.store.setWriteFault(input.ConsumeBool() ? testing_host::FakeStore::WriteFault::Refuse
                                                             : testing_host::FakeStore::WriteFault::None);
                break;
            default:
                // Also lasts beyond this step; requestAsync() reads it to know whether a post will
                // be refused.
                host.dispatcher.postResult = input.ConsumeBool() ? 1 : 0;
                break;
        }
    }

private:
    // A policy without an entry counts as "Prompt", meaning undecided. An answer may itself carry
    // "Prompt", and the policy can then be asked about again.
    std::string stored(const std::string& name) const { return host.store.find("Policies/" + name).value_or("Prompt"); }
    // The service writes nothing but policies.
    std::size_t newWrites() const { return host.store.writeCount() - writesBefore; }
    void expectNoWrite() const
    {
        if (newWrites() != 0) {
            fail("a policy was written that nobody may write now");
        }
    }
    void expectWrite(const std::string& name, const std::string& value) const
    {
        // Exactly one write, with name and value unchanged: arbitrary bytes in an answer are not
        // to be trimmed or replaced.
        if (newWrites() != 1 || host.policyWrites().back() != std::make_pair(name, value)) {
            fail("an answer that decides was not written as it came");
        }
    }

    void deliver()
    {
        std::string type;
        switch (input.ConsumeIntegralInRange<int>(0, 2)) {
            case 0:
                type = responseType;
                break;
            case 1:
                type = "GetPolicyConsent";
                break;
            default:
                type = input.ConsumeRandomLengthString(24);
                break;
        }
        std::string target;
        switch (input.ConsumeIntegralInRange<int>(0, 3)) {
            case 0:
                target = serviceTopic;
                break;
            case 1:
                target = std::string(serviceTopic) + "/Sub";
                break;
            case 2:
                target = "event://Client/Component/UIManager";
                break;
            default:
                target = input.ConsumeRandomLengthString(40);
                break;
        }
        std::string name;
        std::string value;
        const boost::shared_ptr<ISerializable> payload = pickPayload(input, name, value);
        // A null handle is meant to be rare, one value in 16. Once the input is used up the draw
        // returns 0, so a message cut short by the end of the input is a null one.
        const bool nullHandle = input.ConsumeIntegralInRange<int>(0, 15) == 0;
        host.service->onMessage(nullHandle ? boost::shared_ptr<LocalMessage>()
                                           : messageFromUserInterface(type, target, payload));

        // The target must match exactly, so the "/Sub" topic does not count. The cast is needed
        // because name stays empty for other payloads, and an empty name can itself be pending.
        const bool answer = !nullHandle && type == responseType && target == serviceTopic &&
                            boost::dynamic_pointer_cast<PolicyEntityPayload>(payload);
        // erase() both tests and consumes the mark. After one request for CrashReports, the first
        // answer returns 1 and must be written; a second returns 0 and must change nothing.
        if (answer && pending.erase(name) == 1) {
            expectWrite(name, value);
        } else {
            expectNoWrite();
        }
    }

    void requestAsync()
    {
        const std::string name = pickName(input);
        // The state is read before the call, because the checks below depend on what the service
        // found when it was asked.
        const bool undecided = stored(name) == "Prompt";
        const bool wasPending = pending.count(name) == 1;
        const std::size_t postsBefore = host.dispatcher.postCount();
        const bool refusing = host.dispatcher.postResult != 0;
        const int result = host.service->requestPolicyValue(name);
        const std::size_t posts = host.dispatcher.postCount() - postsBefore;
        expectNoWrite();

        // A decided or already awaited policy is a success without a new post, even while the
        // dispatcher is refusing.
        if (!undecided || wasPending) {
            if (posts != 0 || result != 0) {
                fail("a request went out for a decided or awaited policy");
            }
            return;
        }
        // This holds for names without a message file too: having no text to show is not reported
        // as a failure.
        if (!refusing && result != 0) {
            fail("a request that was not refused reported a failure");
        }
        // The refusal must reach the caller as 1. The name is not added to pending, so a later
        // request has to go out again and a stray answer must not be written.
        if (refusing && textOf.count(name) == 1) {
            if (result != 1) {
                fail("a refused post was reported as sent");
            }
            return;  // the mark was released
        }
        if (posts > 1) {
            fail("more than one request for one call");
        }
        // With a message file a post is required. For other names the model accepts none or one
        // and follows what happened.
        if (textOf.count(name) == 1 && posts != 1) {
            fail("no request for an undecided policy with a message file");
        }
        if (posts == 1) {
            const auto message = host.dispatcher.posts().back();
            if (message->getMessageType() != "GetPolicyConsent" ||
                message->getTargetTopic() != "event://Client/Component/UIManager" ||
                message->getSenderTopic() != serviceTopic) {
                fail("a request with the wrong envelope");
            }
            const std::string text = consentry_fuzz::requestedText(message->getPayload());
            if (textOf.count(name) == 1 && text != expectedText(name)) {
                fail("a request with the wrong consent text");
            }
            // From here one answer for this name may be written.
            pending.insert(name);
        }
    }

    void requestSync()
    {
        const std::string name = pickName(input);
        const bool undecided = stored(name) == "Prompt";
        if (undecided && pending.count(name) == 1) {
            return;  // would wait for the outstanding answer for ever
        }
        std::string replyName;
        std::string replyValue;
        boost::shared_ptr<LocalMessage> reply;
        // Without this branch reply stays null, which stands for a synchronous request that got no
        // answer.
        if (input.ConsumeBool()) {
            const bool samePolicy = input.ConsumeBool();
            boost::shared_ptr<ISerializable> payload = pickPayload(input, replyName, replyValue);
            // Random names would seldom match the policy asked about, so this rebuilds the payload
            // for that policy and keeps the drawn value. Null and foreign payloads are left alone.
            if (samePolicy && boost::dynamic_pointer_cast<PolicyEntityPayload>(payload)) {
                replyName = name;
                payload.reset(new PolicyEntityPayload(name, "", replyValue));
            }
            reply = messageFromUserInterface(input.ConsumeBool() ? responseType : "Other",
                                             "target://Client/Component/Proxy/1", payload);
        }
        // The reply is captured by value because the function stays in the proxy after this step's
        // locals are gone.
        host.proxy.reply = [reply](const testing_host::FakeProxy::Call&) {
            return reply;
        };
        const std::size_t requestsBefore = host.proxy.calls().size();
        // A marker that shows whether the call really sets value; the comparison at the end would
        // fail if it were left in place.
        std::string value = "left over";
        host.service->requestAndWaitPolicyValue(name, value);
        const std::size_t requests = host.proxy.calls().size() - requestsBefore;

        // No request is right for a decided policy, and allowed for an undecided one without a
        // message file. Asking about a decided policy fails, and so does staying silent on an
        // undecided UsageStatistics.
        if (!undecided || requests == 0) {
            if (requests != 0 || (undecided && textOf.count(name) == 1)) {
                fail("the synchronous road asked when it should not, or did not when it should");
            }
            expectNoWrite();
        } else {
            if (requests != 1) {
                fail("more than one synchronous request for one call");
            }
            const std::string text = consentry_fuzz::requestedText(host.proxy.calls().back().payload);
            if (textOf.count(name) == 1 && text != expectedText(name)) {
                fail("a synchronous request with the wrong consent text");
            }
            // The reply's message type plays no part: a policy payload for the right name decides
            // even under the type "Other". The cast matters when name is empty, because replyName
            // is also empty for a null or foreign payload.
            const bool decides =
                reply && replyName == name && boost::dynamic_pointer_cast<PolicyEntityPayload>(reply->getPayload());
            if (decides) {
                expectWrite(name, replyValue);
                pending.erase(name);
            } else {
                expectNoWrite();
            }
        }
        // Compared with the store after the call, not with the reply, so that when a write is
        // refused the caller still gets what the store holds.
        if (value != stored(name)) {
            fail("the synchronous road returned another value than the stored one");
        }
    }

    void read()
    {
        const std::string name = pickName(input);
        std::string value = "left over";
        host.service->getPolicyValue(name, value);
        // Names never decided must read as "Prompt", and reading must not store that default.
        if (value != stored(name)) {
            fail("getPolicyValue disagrees with the store");
        }
        expectNoWrite();
    }

    FuzzedDataProvider& input;
    consentry_fuzz::FuzzHost& host;
    // Policies whose request went out and has had no deciding answer yet; the model's copy of the
    // service's registry.
    std::set<std::string> pending;
    std::size_t writesBefore = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    consentry_fuzz::FuzzHost& host = consentry_fuzz::fuzzHost();
    writeMessageFiles(host);
    host.reset();
    // A new Run starts with an empty pending set, so the service must start without marks as well.
    // One left from an earlier input would make the two disagree.
    ConsentryPrivateAccess::clearPendingConsents();

    FuzzedDataProvider input(data, size);
    Run run(input);
    // Stops after 64 steps so that a long input stays quick, or earlier when the bytes run out; an
    // empty input takes no step.
    for (int steps = 0; steps < 64 && input.remaining_bytes() > 0; ++steps) {
        run.step();
    }
    return 0;
}
