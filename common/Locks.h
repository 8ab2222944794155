// The SDK's locks, and what they guard, in terms clang checks: a member
// marked CONSENTRY_GUARDED_BY(m) is read or written only with m held, and a
// function marked CONSENTRY_REQUIRES(m) is called only with it held, or the
// thread-safety build (CONSENTRY_THREAD_SAFETY, -Wthread-safety) fails.
// Other compilers see plain std::mutex and std::shared_mutex. Not installed.
//
// A condition variable waits on MutexLock::forWaiting(); its predicate says
// what it reads: [this]() CONSENTRY_REQUIRES(mutex) { return !queue.empty(); }.
#ifndef CONSENTRY_COMMON_LOCKS_H
#define CONSENTRY_COMMON_LOCKS_H

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define CONSENTRY_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CONSENTRY_THREAD_ANNOTATION(x)
#endif

#define CONSENTRY_CAPABILITY(name) CONSENTRY_THREAD_ANNOTATION(capability(name))
#define CONSENTRY_SCOPED_CAPABILITY CONSENTRY_THREAD_ANNOTATION(scoped_lockable)
#define CONSENTRY_GUARDED_BY(m) CONSENTRY_THREAD_ANNOTATION(guarded_by(m))
#define CONSENTRY_REQUIRES(...) CONSENTRY_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define CONSENTRY_ACQUIRE(...) CONSENTRY_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define CONSENTRY_ACQUIRE_SHARED(...) CONSENTRY_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define CONSENTRY_RELEASE(...) CONSENTRY_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define CONSENTRY_RELEASE_SHARED(...) CONSENTRY_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define CONSENTRY_TRY_ACQUIRE(...) CONSENTRY_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define CONSENTRY_ASSERT_CAPABILITY(x) CONSENTRY_THREAD_ANNOTATION(assert_capability(x))

namespace consentry::common {

class CONSENTRY_CAPABILITY("mutex") Mutex {
public:
    constexpr Mutex() noexcept = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() CONSENTRY_ACQUIRE() { native.lock(); }
    void unlock() CONSENTRY_RELEASE() { native.unlock(); }

private:
    friend class MutexLock;
    std::mutex native;
};

// Holds a Mutex for its scope; unlock() and lock() let go of it and take
// it again within the scope.
class CONSENTRY_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) CONSENTRY_ACQUIRE(mutex) : held(mutex.native) {}
    ~MutexLock() CONSENTRY_RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void unlock() CONSENTRY_RELEASE() { held.unlock(); }
    void lock() CONSENTRY_ACQUIRE() { held.lock(); }

    // For std::condition_variable: a wait lets go of the mutex and has it
    // again when it returns, so the scope holds it throughout.
    std::unique_lock<std::mutex>& forWaiting() { return held; }

private:
    std::unique_lock<std::mutex> held;
};

// Many readers or one writer.
class CONSENTRY_CAPABILITY("shared mutex") SharedMutex {
public:
    SharedMutex() = default;
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    void lock() CONSENTRY_ACQUIRE() { native.lock(); }
    void unlock() CONSENTRY_RELEASE() { native.unlock(); }
    void lockShared() CONSENTRY_ACQUIRE_SHARED() { native.lock_shared(); }
    void unlockShared() CONSENTRY_RELEASE_SHARED() { native.unlock_shared(); }

private:
    std::shared_mutex native;
};

class CONSENTRY_SCOPED_CAPABILITY ReaderLock {
public:
    explicit ReaderLock(SharedMutex& theMutex) CONSENTRY_ACQUIRE_SHARED(theMutex) : mutex(theMutex)
    {
        mutex.lockShared();
    }
    ~ReaderLock() CONSENTRY_RELEASE() { mutex.unlockShared(); }
    ReaderLock(const ReaderLock&) = delete;
    ReaderLock& operator=(const ReaderLock&) = delete;

private:
    SharedMutex& mutex;
};

// Holds any capability that has lock() and unlock() (a SharedMutex to
// write, a lock of the project's own) for its scope.
template <typename Lockable>
class CONSENTRY_SCOPED_CAPABILITY Holding {
public:
    explicit Holding(Lockable& theLockable) CONSENTRY_ACQUIRE(theLockable) : lockable(theLockable) { lockable.lock(); }
    // Of a capability the caller has just taken (a try that succeeded).
    Holding(Lockable& theLockable, std::adopt_lock_t) CONSENTRY_REQUIRES(theLockable) : lockable(theLockable) {}
    ~Holding() CONSENTRY_RELEASE() { lockable.unlock(); }
    Holding(const Holding&) = delete;
    Holding& operator=(const Holding&) = delete;

private:
    Lockable& lockable;
};

}  // namespace consentry::common

#endif
