#include "CommitCounter.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include "Locks.h"

using consentry::common::Mutex;
using consentry::common::MutexLock;

namespace consentry::sqlitestore::detail {

namespace {

static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "the counts are shared between processes");

// "Consentry commit counts", version 1.
constexpr std::uint64_t segmentMagic = 0x436e73794343'0001ULL;
constexpr std::uint32_t slotCount = 4096;

struct Segment {
    std::atomic<std::uint64_t> magic;  // set last, by the process that made the segment
    std::uint64_t owner;
    std::uint64_t slots;
    std::uint64_t reserved;
    std::atomic<std::uint64_t> counts[slotCount];
};
static_assert(sizeof(Segment) == 32 + 8 * slotCount, "a fixed layout");

// The candidate keys of `owner`'s segment: the first that holds ours, or
// that is free, is taken.
key_t candidateKey(uid_t owner, unsigned attempt)
{
    return static_cast<key_t>(0x436e0000u + ((owner * 2654435761u + attempt * 40503u) & 0xffffu));
}

// Why the counts could not be had, for the one line that says so.
std::string unavailableBecause;

// Attaches to `owner`'s segment, making it when there is none. Null when
// none can be had, with unavailableBecause set.
Segment* attachSegment(uid_t owner)
{
    unsigned squatted = 0;
    unsigned retries = 0;  // a key tried again after a replacement: a few at most
    for (unsigned attempt = 0; attempt < 8; ++attempt) {
        const key_t key = candidateKey(owner, attempt);
        bool made = true;
        int id = shmget(key, sizeof(Segment), IPC_CREAT | IPC_EXCL | 0600);
        if (id < 0 && errno == EEXIST) {
            made = false;
            id = shmget(key, 0, 0);
        }
        if (id < 0) {
            if (errno == ENOSYS || errno == ENOSPC || errno == ENOMEM) {
                unavailableBecause = "no System V shared memory can be had here";
                return nullptr;
            }
            ++squatted;  // another user's, closed to us
            continue;
        }
        shmid_ds status{};
        if (shmctl(id, IPC_STAT, &status) != 0 || status.shm_perm.uid != owner || status.shm_perm.cuid != owner ||
            (status.shm_perm.mode & 0077) != 0 || status.shm_segsz < sizeof(Segment)) {
            ++squatted;  // another user's, or open to others: not to be trusted
            continue;
        }
        void* const address = shmat(id, nullptr, 0);
        if (address == reinterpret_cast<void*>(-1)) {
            continue;
        }
        auto* const segment = static_cast<Segment*>(address);
        if (made) {
            // A new segment is zeroed; the magic, set last, tells the others
            // it is ready.
            segment->owner = owner;
            segment->slots = slotCount;
            segment->magic.store(segmentMagic, std::memory_order_release);
            // Another process of ours may have taken it for one left
            // unfinished and put a new one under the key: then that one is
            // where the others count.
            if (shmget(key, 0, 0) != id) {
                shmdt(address);
                attempt -= retries++ < 8 ? 1 : 0;
                continue;
            }
            return segment;
        }
        // Made by another process of ours, perhaps still being set up: its
        // maker sets the magic within moments of making it, so only a young
        // segment is waited for, and briefly.
        const bool young = std::time(nullptr) - status.shm_ctime <= 1;
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(young ? 200 : 0);
        while (segment->magic.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const std::uint64_t magic = segment->magic.load(std::memory_order_acquire);
        if (magic == segmentMagic && segment->owner == owner && segment->slots == slotCount) {
            return segment;
        }
        shmdt(address);
        if (magic == 0) {
            // Never finished (its maker died, or left it so): ours to
            // replace, under the same key.
            if (shmctl(id, IPC_RMID, nullptr) == 0 && retries++ < 8) {
                --attempt;
            }
        }
    }
    unavailableBecause = squatted == 8 ? "every key its processes could meet under is held by another user"
                                       : "no shared segment of ours could be found or made";
    return nullptr;
}

}  // namespace

std::atomic<std::uint64_t>* commitCountOf(uid_t owner, dev_t device, ino_t inode, std::string& whyNot)
{
    // Only the owner's processes meet in the owner's segment: one of
    // another user is made 0600 and could not be reached anyway.
    if (geteuid() != owner) {
        whyNot = "the store belongs to another user";
        return nullptr;
    }
    // One attachment per user for the life of the process.
    static Mutex attachments;
    static std::map<uid_t, Segment*> segments;
    Segment* segment = nullptr;
    {
        MutexLock lock(attachments);
        const auto found = segments.find(owner);
        segment = found != segments.end() ? found->second : (segments[owner] = attachSegment(owner));
    }
    if (segment == nullptr) {
        MutexLock lock(attachments);
        whyNot = unavailableBecause;
        return nullptr;
    }
    const std::uint64_t mixed = (static_cast<std::uint64_t>(device) * 0x9e3779b97f4a7c15ULL) ^
                                (static_cast<std::uint64_t>(inode) * 0xc2b2ae3d27d4eb4fULL);
    return &segment->counts[(mixed >> 32) % slotCount];
}

}  // namespace consentry::sqlitestore::detail
