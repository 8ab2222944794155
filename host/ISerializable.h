// ISerializable: the base of every payload that travels on the bus.
//
// Payloads are created with new, handed at once to a boost::shared_ptr and
// deleted through the virtual destructor when the last handle goes. A
// receiver tells payload classes apart with boost::dynamic_pointer_cast.
#ifndef CONSENTRY_HOST_ISERIALIZABLE_H
#define CONSENTRY_HOST_ISERIALIZABLE_H

#include <string>

#include "HostExport.h"

class HOST_CLASS ISerializable {
public:
    virtual ~ISerializable();

    // A short tag naming the payload's class on the wire.
    virtual std::string getSerializableType() const = 0;
};

#endif
