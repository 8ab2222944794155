// The host the fuzz targets run the service in: the shared host doubles,
// single-threaded and deterministic. Nothing is delivered by itself; a target
// hands messages to the service directly, as a dispatcher thread would.
#ifndef CONSENTRY_FUZZ_FUZZHOST_H
#define CONSENTRY_FUZZ_FUZZHOST_H

#include <string>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "HostDoubles.h"
#include "TempDirectory.h"

class Consentry;
class ISerializable;

namespace consentry_fuzz {

// Stops the run: libFuzzer keeps the input that got here.
[[noreturn]] void fail(const char* what);

// Installed once per process, before the service is created.
struct FuzzHost {
    FuzzHost();

    // Makes the store, the logger, the dispatcher and the proxy as new,
    // keeping the message directory and the language.
    void reset();

    // Every policy write asked for, refused or not: (policy name, value).
    std::vector<std::pair<std::string, std::string>> policyWrites() const;

    testing_host::TempDirectory& messages;
    testing_host::FakeStore store;
    testing_host::RecordingLogger logger;
    testing_host::RecordingDispatcher dispatcher;
    testing_host::FakeProxy proxy;
    Consentry* service = nullptr;
};

FuzzHost& fuzzHost();

// The text that a consent request carries, or fail() when it is not one.
std::string requestedText(const boost::shared_ptr<ISerializable>& payload);

}  // namespace consentry_fuzz

#endif
