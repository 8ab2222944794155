// The demo's views of the consent receipts: a table for people, JSON lines
// for programs, and the check of decisions against their receipts.
#ifndef CONSENTRY_DEMO_HISTORY_H
#define CONSENTRY_DEMO_HISTORY_H

#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "consentry/sqlitestore/ConsentReceipts.h"

// One row per receipt, oldest first. Bytes that are not valid UTF-8 show as
// \xNN.
void printHistoryTable(std::ostream& out, const std::vector<sqlitestore::ConsentReceipt>& receipts,
                       const std::string& storePath);

// One JSON object per receipt and line. A text field that is not valid
// UTF-8 is an object {"base64": "..."} holding its bytes instead of a string.
void printHistoryJson(std::ostream& out, const std::vector<sqlitestore::ConsentReceipt>& receipts);

// Reads the consent text the service would send now for a policy in a
// language; false when it cannot be read.
using CurrentText = std::function<bool(const std::string& policyName, const std::string& language, std::string& bytes)>;

// For each stored decision ("Policies/NAME", value), its latest receipt, and
// a line for each decision without one (or whose latest receipt answered
// something else) and for each whose consent text no longer has the hash
// the person saw. True when there is no such line.
bool printHistoryCheck(std::ostream& out, const std::vector<std::pair<std::string, std::string>>& decisions,
                       const std::vector<sqlitestore::ConsentReceipt>& receipts, const CurrentText& currentText);

#endif
