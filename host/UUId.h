// UUId: the host's message identifier, a value type around one 8-bit string.
//
// Construction, generation and destruction belong to the host; copying is
// member-wise and defined with these declarations.
#ifndef CONSENTRY_HOST_UUID_H
#define CONSENTRY_HOST_UUID_H

#include <string>

#include "HostExport.h"

class HOST_CLASS UUId {
public:
    UUId();  // the empty identifier
    explicit UUId(const std::string& text);
    UUId(const UUId& other);
    UUId& operator=(const UUId& other);
    ~UUId();

    // A new identifier, unique within the process and across processes.
    static UUId generate();

    const std::string& toString() const;

private:
    std::string value;
};

#endif
