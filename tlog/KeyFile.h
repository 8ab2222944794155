// KeyFile: a signing key kept in a file of its own, readable and writable
// by its owner alone (0600), in a folder nobody else may change; made on
// first use. A log's key and a witness's are kept so.
#ifndef CONSENTRY_TLOG_KEYFILE_H
#define CONSENTRY_TLOG_KEYFILE_H

#include <optional>
#include <string>

#include "Note.h"

namespace consentry::tlog {

enum class KeyFileResult {
    Ok,
    Missing,    // no file (and none was to be made)
    Untrusted,  // the file or a folder on its way is not the owner's alone
    Invalid,    // the file holds no key of the name and type asked for
    Failed,     // it could not be read or written
};

// The key in `path`, of `name` and signature `type`; when the file is
// missing and `mayCreate`, a new one written there first (two programs
// making it at once keep the first's). `problem` says why not.
KeyFileResult loadKeyFile(const std::string& path, const std::string& name, unsigned char type, bool mayCreate,
                          std::optional<SigningKey>& key, std::string& problem);

}  // namespace consentry::tlog

#endif
