/*
 * Checks offline that a consent receipt is in a log, from a proof file and keys given on the
 * command line. verifyProof reads the words, parses the keys and the file, splits the record the
 * proof carries with receiptFields, and has that same record's leaf hash verified against the
 * log's key and the witnesses. It returns 0 when verified, 1 when the file cannot be read or does
 * not verify, and 2 for a usage or key error.
 */
#include "VerifyProof.h"

#include <fstream>
#include <iostream>
#include <sstream>

#include "Merkle.h"
#include "Note.h"
#include "ProofFile.h"
#include "consentry/engine/TerminalText.h"

namespace {

// Texts from the proof file or the command line pass through here before they are printed, so that
// control sequences in them do not reach the terminal.
std::string shown(const std::string& text)
{
    return consentry::engine::terminalSafe(text, consentry::engine::TerminalText::Field);
}

// The fields of a receipt's canonical encoding: "consentry-receipt\n", then
// each as its length, ":", its bytes and "\n".
bool receiptFields(const std::string& record, std::vector<std::string>& fields)
{
    const std::string start = "consentry-receipt\n";
    if (record.compare(0, start.size(), start) != 0) {
        return false;
    }
    for (std::size_t at = start.size(); at < record.size();) {
        const std::size_t colon = record.find(':', at);
        // At most 9 digits, so a length stays below 1000000000 and stoul cannot throw.
        if (colon == std::string::npos || colon == at || colon - at > 9) {
            return false;
        }
        const std::string digits = record.substr(at, colon - at);
        if (digits.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        const std::size_t length = std::stoul(digits);
        // With "5:hello\n" at 0 the colon is at 1, the newline must be at 7, and the next field
        // starts at 8. Values are skipped by length, so they may hold colons and newlines
        // themselves.
        if (colon + 1 + length >= record.size() || record[colon + 1 + length] != '\n') {
            return false;
        }
        fields.push_back(record.substr(colon + 1, length));
        at = colon + 2 + length;
    }
    // A minimum, so a record with more fields passes too; verifyProof reads up to index 11 and
    // relies on it.
    return fields.size() >= 18;
}

}  // namespace

int verifyProof(const std::vector<std::string>& words)
{
    const char* const usage =
        "usage: consentry verify-proof FILE --key KEY [--witness KEY]...\n"
        "  checks that the receipt in the proof FILE (history --prove) is in the log\n"
        "  whose verifier key is KEY (history --key), as of a checkpoint signed with\n"
        "  it and cosigned by every witness named\n";
    std::string file;
    std::string logKeyText;
    std::vector<consentry::tlog::VerifierKey> witnesses;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        // A repeated --key replaces the one before, while each --witness adds one. Either as the
        // last word, without a value, falls through to the usage error.
        if ((word == "--key" || word == "--witness") && i + 1 < words.size()) {
            const std::string& value = words[++i];
            if (word == "--key") {
                logKeyText = value;
                continue;
            }
            std::string problem;
            const auto witness = consentry::tlog::VerifierKey::parse(value, &problem);
            if (!witness) {
                std::cerr << "consentry: --witness " << shown(value) << ": " << problem << "\n";
                return 2;
            }
            witnesses.push_back(*witness);
        } else if (file.empty() && word.rfind("--", 0) != 0) {
            file = word;
        } else {
            std::cerr << usage;
            return 2;
        }
    }
    if (file.empty() || logKeyText.empty()) {
        std::cerr << usage;
        return 2;
    }
    std::string problem;
    const auto logKey = consentry::tlog::VerifierKey::parse(logKeyText, &problem);
    if (!logKey) {
        std::cerr << "consentry: --key: " << problem << "\n";
        return 2;
    }
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // A file that cannot be opened fails here. An empty one sets the failure on `text` instead,
    // and is left to the parser to judge.
    if (!in) {
        std::cerr << "consentry: cannot read " << shown(file) << "\n";
        return 1;
    }
    const auto proof = consentry::tlog::ProofFile::parse(text.str(), problem);
    if (!proof) {
        std::cout << "not verified: " << shown(problem) << "\n";
        return 1;
    }
    // The record is the proof's own extra line: what the leaf hashes, so
    // that nothing about it is taken on trust.
    std::vector<std::string> fields;
    // Checked before the proof itself, so the fields printed at the end are known to exist.
    if (!proof->extra || !receiptFields(*proof->extra, fields)) {
        std::cout << "not verified: the proof carries no receipt's record\n";
        return 1;
    }
    // The leaf hash is computed from the very bytes whose fields are printed, so the verdict
    // covers what the user reads. The log key's name is passed as the expected origin, and the
    // count of witnesses asks for all those named.
    const consentry::tlog::ProofVerdict verdict = consentry::tlog::verifyProofFile(
        *proof, consentry::tlog::leafHash(*proof->extra), *logKey, witnesses, witnesses.size(), logKey->name());
    if (!verdict.ok) {
        std::cout << "not verified: " << shown(verdict.problem) << "\n";
        return 1;
    }
    // receiptId, recordVersion, time, policy, language, text, choices,
    // answer, event, actor, method, application, ...
    std::cout << "verified: receipt " << shown(fields[0]) << " (" << shown(fields[2]) << ", " << shown(fields[3])
              << ": " << shown(fields[8]) << (fields[7].empty() ? std::string() : " " + shown(fields[7])) << ", by "
              << shown(fields[11]) << ") is record " << proof->index << " of " << verdict.checkpoint.size
              << " in the log " << shown(verdict.checkpoint.origin) << ", as its key signed";
    if (!verdict.cosignedBy.empty()) {
        std::cout << "; cosigned by";
        for (const std::string& witness : verdict.cosignedBy) {
            std::cout << " " << shown(witness);
        }
    }
    std::cout << "\n";
    // Reached only with a good verdict, so a script can rely on the exit code alone.
    return 0;
}
