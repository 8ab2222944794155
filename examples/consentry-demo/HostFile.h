// The demo's host file: who asks for consent, where, and what each policy's
// consent is for, the host's part of every receipt.
//   {"controller": "...", "contact": "...", "jurisdiction": "...",
//    "purposes": {"UsageStatistics": "...", ...}, "categories": {...},
//    "processing": {...}}
// Every member may be left out; anything else is an error.
#ifndef CONSENTRY_DEMO_HOSTFILE_H
#define CONSENTRY_DEMO_HOSTFILE_H

#include <map>
#include <string>

#include "consentry/engine/ConsentReceipts.h"
#include "consentry/engine/ReceiptExport.h"

// False, with `problem` naming the file and what is wrong, when it cannot be
// read or is not such an object.
// "categories" gives policies their category (ConsentAsking::policyCategories());
// "processing" what the DPV records need of the host
// (consentry::engine::ProcessingFacts).
bool readHostFile(const std::string& file, consentry::engine::ReceiptParties& parties,
                  std::map<std::string, std::string>& categories, consentry::engine::ProcessingFacts& processing,
                  std::string& problem);

#endif
