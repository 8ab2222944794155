// hostkit: a minimal in-process host for the consent library.
//
// hostkit implements every host component that the library calls: the
// static accessors, the host-side members of the message and payload
// classes, an in-memory configuration store, a logger writing to standard
// error, a thread-pool dispatcher and a request-and-reply proxy over it.
// A host with no bus or store of its own may use it in production; tests
// and the demo run on it as well.
//
// Each accessor returns a default object unless something else was
// installed. The defaults are created on first use and never destroyed, so
// sinks and components may use them during static destruction.
//
// Thread safety: installing is atomic with respect to the accessors, but the
// caller keeps an installed object alive until it is replaced; install before
// starting threads that use it, and restore after they have stopped.
#ifndef CONSENTRY_HOSTKIT_HOSTKIT_H
#define CONSENTRY_HOSTKIT_HOSTKIT_H

#include "ConfigurationManager.h"
#include "Logger.h"
#include "MessageDispatcher.h"
#include "consentry/hostkit/HostKitExport.h"

namespace consentry::hostkit {

class InMemoryConfigurationManager;
class RequestReplyProxy;
class StderrLogger;
class ThreadPoolDispatcher;

// Each puts `replacement` behind its accessor and returns what was installed
// before (null for the default). Null restores the default.
CONSENTRY_HOSTKIT_EXPORT ConfigurationManager* installConfigurationManager(ConfigurationManager* replacement);
CONSENTRY_HOSTKIT_EXPORT Logger* installLogger(Logger* replacement);
CONSENTRY_HOSTKIT_EXPORT MessageDispatcher* installDispatcher(MessageDispatcher* replacement);
CONSENTRY_HOSTKIT_EXPORT RequestReplyProxy* installProxy(RequestReplyProxy* replacement);

// The default objects.
CONSENTRY_HOSTKIT_EXPORT InMemoryConfigurationManager& defaultConfigurationManager();
CONSENTRY_HOSTKIT_EXPORT StderrLogger& defaultLogger();
CONSENTRY_HOSTKIT_EXPORT ThreadPoolDispatcher& defaultDispatcher();
CONSENTRY_HOSTKIT_EXPORT RequestReplyProxy& defaultProxy();

// Puts an object behind an accessor for one scope and restores what was
// there before.
template <typename Interface, Interface* (*Install)(Interface*)>
class ScopedInstall {
public:
    explicit ScopedInstall(Interface* replacement) : previous(Install(replacement)) {}
    ~ScopedInstall() { Install(previous); }
    ScopedInstall(const ScopedInstall&) = delete;
    ScopedInstall& operator=(const ScopedInstall&) = delete;

private:
    Interface* previous;
};

using ScopedConfigurationManager = ScopedInstall<ConfigurationManager, installConfigurationManager>;
using ScopedLogger = ScopedInstall<Logger, installLogger>;
using ScopedDispatcher = ScopedInstall<MessageDispatcher, installDispatcher>;
using ScopedProxy = ScopedInstall<RequestReplyProxy, installProxy>;

}  // namespace consentry::hostkit

#endif
