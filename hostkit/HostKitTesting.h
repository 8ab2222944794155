// The seam hostkit keeps for the service's own tests; not installed.
#ifndef CONSENTRY_HOSTKIT_HOSTKITTESTING_H
#define CONSENTRY_HOSTKIT_HOSTKITTESTING_H

namespace hostkit {

// Called at the start of every Logger::getDefaultInstance(); a test installs
// one that throws to make the accessor fail. Null removes it.
using AccessorHook = void (*)();
void setLoggerAccessorHook(AccessorHook hook);

}  // namespace hostkit

#endif
