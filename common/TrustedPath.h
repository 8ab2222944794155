// TrustedPath: whether what lies at a path is the person's own or the
// machine's, and so may decide for the person.
//
// Own means owned by the effective uid; the machine's means owned by root.
// Neither may be writable by group or others. A path is looked at one
// component at a time, links followed as they are met: every folder passed
// through must be trusted too, since whoever may write a folder on the way
// may swap what comes after it. A folder on the way that others may write
// is passed only when it is sticky (as /tmp is), where they cannot remove or
// rename what is not theirs, and then only links of a trusted owner are
// followed out of it. The last folder itself must be closed to others even
// when sticky: others could add files to it. Not installed.
#ifndef CONSENTRY_COMMON_TRUSTEDPATH_H
#define CONSENTRY_COMMON_TRUSTEDPATH_H

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace consentry::common {

enum class TrustedOwners {
    MachineOnly,      // root's alone (the machine's policy folder)
    PersonOrMachine,  // root's or the effective uid's
};

// Why a file or folder with `status` may not decide for the person, or ""
// when it may: "owned by user 1001, neither root nor you (user 1000)",
// "writable by group or others".
std::string whyUntrusted(const struct stat& status, TrustedOwners owners);

struct PathVerdict {
    bool exists = false;   // what the path names is there (a missing end is not a fault)
    std::string resolved;  // the path with every link followed, as far as it exists
    std::string problem;   // "" when trusted; else what, whose, and the rule
    mode_t mode = 0;       // of what the path names, when it exists
    uid_t owner = 0;
};

// Judges `path` as a folder: it and every folder on the way to it.
PathVerdict judgeFolder(const std::string& path, TrustedOwners owners);
// Judges `path` as a file (a link to one included): the file's owner, the
// folder that holds it, and every folder on the way. The file's mode is the
// caller's to judge (`mode`): its owner may make it private again.
PathVerdict judgeFile(const std::string& path, TrustedOwners owners);

}  // namespace consentry::common

#endif
