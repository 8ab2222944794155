// The demo's log: its key beside the store, its checkpoints sent to the
// system journal as it exits, and the history views that sign, prove and
// check against checkpoints kept elsewhere.
#ifndef CONSENTRY_DEMO_LOGCOMMANDS_H
#define CONSENTRY_DEMO_LOGCOMMANDS_H

#include <string>
#include <vector>

#include "Commands.h"
#include "consentry/engine/RecordTree.h"

// Opens the log of the session's store, making its key when the command
// writes; a writer's new checkpoints go to the journal. Decided, or the
// status to exit with (a store that keeps no tree has no log, and that is
// no failure of a command that does not need it).
int openLog(const Options& options, Session& session, bool writes);

// history --key, --checkpoint, --prove ID.
int logView(const Options& options, Session& session);

// The heads that --verify checks the store against: each --since FILE, and
// with --witness journal every checkpoint this host sent to the journal
// (said on standard output: how many, and how many entries that read like
// one were left out). False, with `problem`, when one cannot be read.
bool witnessedHeads(const Options& options, Session& session, std::vector<consentry::engine::TreeHead>& heads,
                    std::string& problem);

#endif
