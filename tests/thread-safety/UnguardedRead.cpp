// A member read without the lock that guards it. The thread-safety build
// refuses it; with UNDER_ITS_LOCK the same read compiles, so the refusal is
// the analysis's and nothing else's.
#include "Locks.h"

namespace {

class Tally {
public:
    int read()
    {
#ifdef UNDER_ITS_LOCK
        consentry::common::MutexLock lock(mutex);
#endif
        return count;
    }

private:
    consentry::common::Mutex mutex;
    int count CONSENTRY_GUARDED_BY(mutex) = 0;
};

}  // namespace

int main()
{
    Tally tally;
    return tally.read();
}
