// ApplicationRegistry: the applications that keep decisions on this
// account, in one per-user list, so that one place (the `consentry`
// command, a settings application) can show and change every
// application's decisions.
//
// The list is $XDG_CONFIG_HOME/consentry/applications.json (with
// XDG_CONFIG_HOME unset or not absolute, ~/.config/consentry/...):
//   {"version": 1, "applications": [
//     {"id": "consentry-demo", "name": "consentry-demo",
//      "store": "/home/ann/.config/consentry/consentry-demo.db"}]}
// What it names decides where a person's withdrawals go, so it must be the
// person's own: a list, or a folder on the way to it, owned by another user
// or open to group or others is refused, for reading and for writing. It
// is written whole to a temporary file and renamed over the old one (a
// reader sees the old list or the new, never half of one), one process at a
// time (a lock file beside it).
#ifndef CONSENTRY_ENGINE_APPLICATIONREGISTRY_H
#define CONSENTRY_ENGINE_APPLICATIONREGISTRY_H

#include <memory>
#include <string>
#include <vector>

#include "consentry/engine/EngineExport.h"
#include "consentry/engine/Status.h"

namespace consentry::engine {

class CONSENTRY_ENGINE_EXPORT RegisteredApplication {
public:
    RegisteredApplication();
    // A `name` left empty is shown as the id.
    RegisteredApplication(std::string id, std::string name, std::string store);
    RegisteredApplication(const RegisteredApplication& other);
    RegisteredApplication(RegisteredApplication&& other) noexcept;
    RegisteredApplication& operator=(const RegisteredApplication& other);
    RegisteredApplication& operator=(RegisteredApplication&& other) noexcept;
    ~RegisteredApplication();

    // As its receipts name it.
    const std::string& id() const;
    // What a person is shown.
    const std::string& name() const;
    // The absolute path of its decision store.
    const std::string& store() const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

class CONSENTRY_ENGINE_EXPORT ApplicationRegistry {
public:
    // The per-user list's path; "" when neither XDG_CONFIG_HOME nor HOME
    // is an absolute path.
    static std::string defaultPath();
    // An application id: 1 to 64 of A-Z a-z 0-9 . _ -, not starting with
    // a dot or a dash (it names a file, and a command's argument).
    static bool isApplicationId(const std::string& id);

    explicit ApplicationRegistry(std::string path = defaultPath());
    ~ApplicationRegistry();
    ApplicationRegistry(const ApplicationRegistry&) = delete;
    ApplicationRegistry& operator=(const ApplicationRegistry&) = delete;

    const std::string& path() const;

    // Lists `application` (replacing the entry of its id), and drops the
    // entries whose store is gone, each with a log line. Writes only when
    // the list changes. WriteFailed, saying why, when the list cannot be
    // written or is not the person's own; InvalidArgument for an id that
    // is not one or a store path that is not absolute.
    Status add(const RegisteredApplication& application);
    // Every application listed, by id, whose store is still there (a
    // reader writes nothing: the gone ones are dropped by the next add()).
    // Ok with none when there is no list yet; ReadFailed, saying why, when
    // it cannot be read, is not the person's own or is not such a list.
    Status read(std::vector<RegisteredApplication>& found) const;
    // The one of `id`: Ok, NotFound, or ReadFailed as read().
    Status find(const std::string& id, RegisteredApplication& found) const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

}  // namespace consentry::engine

#endif
