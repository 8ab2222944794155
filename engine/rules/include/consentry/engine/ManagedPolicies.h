// ManagedPolicies: the decisions an administrator sets for everyone on the
// machine, read from a folder of JSON files.
//
// Each file "*.json" in the folder is an object of policy names to values,
// such as {"UsageStatistics": "Deny"}; the files are read in byte order of
// their names, and a later file's value for a policy wins over an earlier
// one's (the conflict is logged). Only what can be trusted counts, and what
// is left out is logged with the reason, through the host's Logger:
// - a folder or file writable by group or others;
// - a folder or file owned by another user than root (or than the effective
//   uid, for a folder the host named itself, as for tests or people without
//   root), and a folder reached through one of another user's folders or
//   links (a sticky folder such as /tmp excepted on the way);
// - a file that is not valid JSON (the log names the position), or not an
//   object: the other files still apply;
// - a name that is not a policy name (isPolicyName), a value that is not a
//   string, is empty or is "Prompt".
// A symbolic link counts as what it leads to, checked the same way.
//
// The folder is watched (inotify, and a look every few seconds for what it
// cannot see, such as a folder made later): listeners hear of every policy
// whose managed value came, changed or went, within seconds.
//
// Thread safety: every operation may be called from any thread at once;
// valueOf() runs side by side with the others. Listeners are called on the
// watching thread, one call at a time.
#ifndef CONSENTRY_ENGINE_MANAGEDPOLICIES_H
#define CONSENTRY_ENGINE_MANAGEDPOLICIES_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "consentry/engine/EngineExport.h"

namespace consentry::engine {

// What a reading of a managed folder found wrong, or in conflict: a file,
// where in it (line and column from 1; 0 when the file as a whole), the
// rule, and the line the log says.
class CONSENTRY_ENGINE_EXPORT ManagedFinding {
public:
    enum class Kind {
        Refused,   // left out: the file, or one of its entries, does not count
        Conflict,  // two files set a policy to different values; the later one's applies
    };
    ManagedFinding(Kind kind, std::string file, int line, int column, std::string rule, std::string message);
    ManagedFinding(const ManagedFinding& other);
    ManagedFinding(ManagedFinding&& other) noexcept;
    ManagedFinding& operator=(const ManagedFinding& other);
    ManagedFinding& operator=(ManagedFinding&& other) noexcept;
    ~ManagedFinding();

    Kind kind() const;
    // The folder itself for a folder that is not trusted.
    const std::string& file() const;
    int line() const;
    int column() const;
    // untrusted, byte-order-mark, lone-surrogate, json-syntax,
    // not-an-object, not-a-string, not-a-policy-name, not-a-decision,
    // conflict
    const std::string& rule() const;
    const std::string& message() const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

// One reading of a managed folder, as ManagedPolicies reads it.
class CONSENTRY_ENGINE_EXPORT ManagedReading {
public:
    ManagedReading();
    ManagedReading(const ManagedReading& other);
    ManagedReading(ManagedReading&& other) noexcept;
    ManagedReading& operator=(const ManagedReading& other);
    ManagedReading& operator=(ManagedReading&& other) noexcept;
    ~ManagedReading();

    // Policy -> value in force.
    const std::map<std::string, std::string>& values() const;
    // Policy -> the file its value comes from.
    const std::map<std::string, std::string>& sources() const;
    const std::vector<ManagedFinding>& findings() const;

private:
    friend class ManagedPolicies;
    struct Private;
    std::unique_ptr<Private> d;
};

class CONSENTRY_ENGINE_EXPORT ManagedPolicies {
public:
    enum class Folder {
        System,       // the machine's folder: files must be root's
        NamedByHost,  // root's and the effective uid's count
    };
    // "<sysconfdir>/consentry/managed", as this library was built
    // ("/etc/consentry/managed" for the packages).
    static std::string systemFolder();

    // Reads the folder now (a missing folder holds nothing) and watches it.
    ManagedPolicies(std::string folder, Folder kind);
    ~ManagedPolicies();
    ManagedPolicies(const ManagedPolicies&) = delete;
    ManagedPolicies& operator=(const ManagedPolicies&) = delete;

    // The managed value of `policyName` into `value`; false when it has none.
    bool valueOf(const std::string& policyName, std::string& value) const;
    // Every managed value, by policy name.
    std::map<std::string, std::string> values() const;
    const std::string& folder() const;

    // A policy's managed value came or changed (`value`), or went (none).
    using Listener = std::function<void(const std::string& policyName, const std::optional<std::string>& value)>;
    // Returns an identifier for removeListener(). A listener may add or
    // remove listeners, itself included.
    std::uint64_t addListener(Listener listener);
    // Once it returns, the listener is not running (unless it is the
    // caller) and will not be called.
    void removeListener(std::uint64_t identifier);

    // Reads the folder again at once (the watching thread does so by
    // itself).
    void reload();

    // Reads `folder` once, as an instance reads it, without watching it.
    static ManagedReading read(const std::string& folder, Folder kind);

private:
    struct State;
    std::unique_ptr<State> d;
};

}  // namespace consentry::engine

#endif
