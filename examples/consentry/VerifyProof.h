// consentry verify-proof FILE --key KEY [--witness KEY]...: checks an
// offline proof that a receipt is in an application's log, with no store:
// the checkpoint signed by the log's key, each named witness's
// cosignature on it, and the receipt's inclusion in its tree.
#ifndef CONSENTRY_COMMAND_VERIFYPROOF_H
#define CONSENTRY_COMMAND_VERIFYPROOF_H

#include <string>
#include <vector>

// `words`: what follows "verify-proof". 0 verified, 1 not, 2 a usage error.
int verifyProof(const std::vector<std::string>& words);

#endif
