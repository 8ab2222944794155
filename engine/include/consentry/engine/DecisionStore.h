// DecisionStore: what the policy engine needs of the store that keeps a
// person's decisions, so that a host with a store of its own can use the
// engine. SqliteConfigurationManager is one; a host's own store implements
// these few calls over whatever it keeps.
//
// Keys are the host's configuration keys ("Policies/<name>"); values are
// byte strings. The engine calls every operation from any thread, several
// at once; an implementation must allow that. Reads are on the lookup path
// of every policy and should answer from memory where they can.
#ifndef CONSENTRY_ENGINE_DECISIONSTORE_H
#define CONSENTRY_ENGINE_DECISIONSTORE_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "consentry/engine/EngineExport.h"
#include "consentry/engine/Status.h"

namespace consentry::engine {

// A stored value with what the store keeps beside it.
struct StoredValue {
    std::string value;
    // When it was written (milliseconds since 1970, UTC); 0 when unknown.
    std::int64_t setAtMilliseconds = 0;
    // The SHA-256 (hex) of the consent text the value answers, when it is a
    // person's answer to one ("" otherwise).
    std::string textSha256;
};

class CONSENTRY_ENGINE_EXPORT DecisionStore {
public:
    virtual ~DecisionStore();

    // Ok with the value; NotFound when the key is not held; ReadFailed when
    // the store could not be read.
    virtual Status readValue(const std::string& key, std::string& value) = 0;
    // readValue() with when the value was written and the text it answers.
    virtual Status readStoredValue(const std::string& key, StoredValue& stored) = 0;
    // readStoredValue() for a thread that must not wait (the GUI thread): no
    // wait for a lock another thread or process holds; ReadFailed, or what
    // the store last knew, instead. By default readStoredValue(), for stores
    // whose reads never wait.
    virtual Status readStoredValueNow(const std::string& key, StoredValue& stored);
    // readValue() with when it was written only; by default through
    // readStoredValue().
    virtual Status readValueSetAt(const std::string& key, std::string& value, std::int64_t& setAtMilliseconds);
    // Writes `value` under `key`, as a person's answer to the consent text
    // `textSha256` when that is not empty. Ok once it is durable.
    virtual Status writeValue(const std::string& key, const std::string& value, const std::string& textSha256) = 0;
    // Every key that starts with `prefix`, in byte order, with its value.
    virtual Status readPrefix(const std::string& prefix, std::vector<std::pair<std::string, std::string>>& values) = 0;
    // readPrefix() that waits for no lock (see readStoredValueNow()); by
    // default readPrefix().
    virtual Status readPrefixNow(const std::string& prefix, std::vector<std::pair<std::string, std::string>>& values);

    // A key under the watched prefix changed: `value` is its new value, or
    // none when it was removed.
    using ChangeHandler = std::function<void(const std::string& key, const std::optional<std::string>& value)>;
    // Calls `handler` for every key under `prefix` that changes, made here or
    // elsewhere, soon after it is durable, one call at a time. Returns an
    // identifier for removeWatcher(), or 0 when it cannot watch; a store that
    // never changes behind the engine's back may return 0 always.
    virtual std::uint64_t addWatcher(const std::string& prefix, ChangeHandler handler) = 0;
    // Once it returns, the handler is not running (unless it is the caller)
    // and will not be called again.
    virtual void removeWatcher(std::uint64_t identifier) = 0;

    // Hands each key under `prefix`, in byte order, with what is kept beside
    // its value, to `visit` until it returns false: what readPrefix() reads,
    // without holding it all. `visit` must not call the store. By default
    // through readPrefix() and readStoredValue(); a store that can hand the
    // values over as it reads them should.
    using StoredValueVisitor = std::function<bool(const std::string& key, const StoredValue& stored)>;
    virtual Status walkPrefix(const std::string& prefix, const StoredValueVisitor& visit);
};

}  // namespace consentry::engine

#endif
