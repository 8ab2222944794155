// Status: what an operation of the host SDK returns, by value: ok, or a
// code saying what kind of failure it was and a message saying why, in
// English, for a log or a person. There is no other error channel: no
// per-thread "last error", no exceptions through an event loop.
#ifndef CONSENTRY_ENGINE_STATUS_H
#define CONSENTRY_ENGINE_STATUS_H

#include <string>
#include <utility>

namespace consentry::engine {

class Status {
public:
    enum class Code {
        Ok,
        NotFound,     // nothing is held under the name (not a failure of the store)
        ReadFailed,   // the store could not be read; what it holds is unknown
        WriteFailed,  // nothing was written (read-only, full disk, busy past its limit)
        Conflict,     // the value changed meanwhile; nothing was written
        PostRefused,  // done, but the bus refused the message that tells of it
        Unavailable,  // what the call needs is not there (a consent text, a request)
        WrongThread,  // called on a thread where it would freeze the application
        Untrusted,    // neither the person's own nor the machine's: not let decide for the person
        Invalid,      // the call was given what it does not take; nothing was changed
        NotAllowed,   // the policy does not allow it now: the host must not act, and nothing was recorded
        Answered,     // no question is needed: the request was answered already (not a failure)
    };

    Status() = default;
    Status(Code code, std::string message) : theCode(code), text(std::move(message)) {}
    static Status success() { return Status(); }

    bool ok() const { return theCode == Code::Ok; }
    Code code() const { return theCode; }
    // Empty for Ok.
    const std::string& message() const { return text; }

private:
    Code theCode = Code::Ok;
    std::string text;
};

}  // namespace consentry::engine

#endif
