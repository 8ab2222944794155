// What a host states of its processing, as the DPV records read it: the
// parsed form of the host file's "processing" member (ProcessingFacts), shared
// by its reader and the records' writer. Not installed.
#ifndef CONSENTRY_ENGINE_DPVFACTS_H
#define CONSENTRY_ENGINE_DPVFACTS_H

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QString>

namespace consentry::dpv {

// A kind of personal data: a DPV data category, described, or both.
struct DataCategory {
    std::string concept;
    std::string description;
};

struct PolicyFacts {
    std::optional<std::vector<DataCategory>> personalData;
    std::optional<std::vector<std::string>> storageLocations;
    std::optional<std::string> storageDuration;  // ISO 8601, or "until-withdrawn"
    std::optional<std::vector<std::string>> recipients;
    std::optional<std::vector<std::pair<std::string, std::string>>> rights;  // title, where exercised
};

struct Facts {
    std::string controllerId;
    std::string controllerAddress;
    std::string legalBasis;
    PolicyFacts everyPolicy;  // "*"
    std::map<std::string, PolicyFacts> byPolicy;
};

// A concept the host names: a term of DPV or of its personal-data and
// location extensions, or an IRI of its own.
bool isConcept(const QString& name);

}  // namespace consentry::dpv

#endif
