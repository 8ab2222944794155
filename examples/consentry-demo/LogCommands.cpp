/*
 * Connects the demo's commands to the transparency log kept beside the decision store. openLog
 * comes first: it puts the log into the session and, for a command that writes, a publisher that
 * is told the named witnesses. logView and witnessedHeads then work from that session, where an
 * empty log pointer means that no log could be opened. The file of the last cosigned checkpoint
 * links the two sides: its path is given to the publisher, and proofs and verification read it
 * back.
 */
#include "LogCommands.h"

#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "consentry/engine/Journal.h"
#include "consentry/engine/ManagedPolicies.h"
#include "consentry/engine/TerminalText.h"
#include "consentry/engine/TransparencyLog.h"

namespace {

using consentry::engine::Status;

// The path of the running program, by which the journal's entries are matched to it; empty when
// the link cannot be read. readlink adds no terminating zero, so the string is built from the
// returned length.
std::string ownExecutable()
{
    char path[4096];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
}

// Makes names, paths and messages fit for a terminal before they are printed, since they can hold
// text from files, witnesses or the command line.
std::string shown(const std::string& text)
{
    return consentry::engine::terminalSafe(text, consentry::engine::TerminalText::Field);
}

// The witnesses the administrator names: witnesses.list in the managed
// folder (the machine's, or the one named with --managed).
consentry::engine::Status namedWitnesses(const Options& options, std::vector<consentry::engine::LogWitness>& found)
{
    // The flag passed along with the path is true only for the machine's own folder, not for one
    // named on the command line.
    const std::string folder =
        options.managedFolder ? *options.managedFolder : consentry::engine::ManagedPolicies::systemFolder();
    return consentry::engine::readWitnessList(folder + "/witnesses.list", !options.managedFolder, found);
}

// The publisher and the readers must agree on this path, so it is made in this one place.
std::string cosignedFileOf(const Session& session)
{
    return session.decisions->path() + ".checkpoint";
}

// A missing or unreadable file gives empty text, which the callers take to mean that there is no
// cosigned checkpoint yet.
std::string readWhole(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return in ? text.str() : std::string();
}

}  // namespace

// Returns Decided on every path: a command that only needs the store goes on without a log, and
// one that needs it finds session.log empty and reports that itself.
int openLog(const Options& options, Session& session, bool writes)
{
    // The key file's name is derived from the store's path, so a store without a path gets no log.
    if (session.decisions->path().empty()) {
        return Decided;
    }
    session.log = std::make_unique<consentry::engine::TransparencyLog>(
        session.decisions->ledger(), consentry::engine::TransparencyLog::keyFileFor(session.decisions->path()),
        consentry::engine::TransparencyLog::originFor(options.application));
    const Status opened = session.log->open(writes);
    if (!opened.ok()) {
        // The later functions test only the pointer, so a log that failed to open must not stay in
        // the session.
        session.log.reset();
        // Only a command that writes, or one that needs the log, is told.
        if (writes && opened.code() != Status::Code::Unavailable) {
            std::cerr << "consentry-demo: warning: no checkpoints of this run: " << shown(opened.message())
                      << std::endl;
        }
        return Decided;
    }
    if (writes) {
        // The publisher is built on the opened log, so it can only be made once open() has
        // succeeded; a command that only reads gets none.
        session.publisher = std::make_unique<consentry::engine::CheckpointPublisher>(*session.log);
        std::vector<consentry::engine::LogWitness> witnesses;
        const Status named = namedWitnesses(options, witnesses);
        if (named.ok()) {
            session.publisher->setWitnesses(witnesses, cosignedFileOf(session));
        } else if (named.code() != Status::Code::NotFound) {
            // Having no witnesses.list is an ordinary setup and passes in silence; any other
            // failure is a warning, and the publisher stays without witnesses.
            std::cerr << "consentry-demo: warning: " << shown(named.message()) << std::endl;
        }
    }
    return Decided;
}

// Serves one view per call: the key first, then the checkpoint, else the proof. The last branch
// reads proveReceipt without a test, so a caller must have set one of the three.
int logView(const Options& options, Session& session)
{
    if (!session.log) {
        return fail("the log of " + session.decisions->path() +
                    " has no key yet: it is made when this application first records in it");
    }
    if (options.logKey) {
        std::cout << session.log->verifierKey() << "\n";
        return Decided;
    }
    std::string text;
    Status made;
    if (options.checkpoint) {
        made = session.log->checkpoint(text);
    } else {
        // Against the checkpoint the witnesses cosigned, when it covers the
        // receipt; else against a new one, signed by the log alone.
        const std::string cosigned = readWhole(cosignedFileOf(session));
        // Without a cosigned checkpoint the first proof is not tried. When it is tried and fails,
        // for instance for a receipt newer than that checkpoint, the second call replaces both
        // text and status, so an error shown below is the second one's.
        if (cosigned.empty() || !(made = session.log->prove(*options.proveReceipt, text, cosigned)).ok()) {
            made = session.log->prove(*options.proveReceipt, text);
        }
    }
    if (!made.ok()) {
        return fail(made.message());
    }
    std::cout << text;
    return Decided;
}

// Collects heads from up to four sources: the cosigned file, the --since files, the named
// witnesses and the journal. False means that a source could not be read or checked; the heads
// gathered so far are then incomplete and not to be used.
bool witnessedHeads(const Options& options, Session& session, std::vector<consentry::engine::TreeHead>& heads,
                    std::string& problem)
{
    heads.clear();
    // The checkpoint the witnesses last cosigned is checked whenever there
    // is one, with what each cosignature says.
    const std::string cosigned = session.log ? readWhole(cosignedFileOf(session)) : std::string();
    if (!cosigned.empty()) {
        consentry::engine::TreeHead head;
        if (const Status read = session.log->readCheckpoint(cosigned, cosignedFileOf(session), head); !read.ok()) {
            problem = read.message();
            return false;
        }
        std::vector<consentry::engine::LogWitness> witnesses;
        namedWitnesses(options, witnesses);
        std::vector<std::string> by;
        for (const consentry::engine::LogWitness& witness : witnesses) {
            // The cosignatures are only counted and named. A witness that did not sign lowers the
            // count, yet the head is still added, because readCheckpoint has accepted it.
            if (consentry::engine::cosignedBy(cosigned, witness)) {
                by.push_back(witness.verifierKey.substr(0, witness.verifierKey.find('+')));
            }
        }
        std::cout << "the checkpoint of " << head.size << " record(s) in " << shown(cosignedFileOf(session))
                  << " is cosigned by " << by.size() << " of the " << witnesses.size() << " witness(es) named";
        for (const std::string& name : by) {
            std::cout << " " << shown(name);
        }
        std::cout << "\n";
        heads.push_back(head);
    }
    // With no outside checkpoint asked for, a missing log is no obstacle; past this point it is an
    // error, as nothing could be checked without it.
    if (options.sinceFiles.empty() && !options.witnessJournal && !options.witnessNamed) {
        return true;
    }
    if (!session.log) {
        problem = "the log of " + session.decisions->path() + " has no key: no checkpoint can be checked";
        return false;
    }
    for (const std::string& file : options.sinceFiles) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream note;
        note << in.rdbuf();
        if (!in) {
            problem = "cannot read the checkpoint file " + file;
            return false;
        }
        consentry::engine::TreeHead head;
        if (const Status read = session.log->readCheckpoint(note.str(), file, head); !read.ok()) {
            problem = read.message();
            return false;
        }
        heads.push_back(head);
    }
    if (options.witnessNamed) {
        std::vector<consentry::engine::LogWitness> witnesses;
        // Here the witnesses were asked for explicitly, so even a missing list is a failure,
        // unlike in openLog.
        if (const Status named = namedWitnesses(options, witnesses); !named.ok()) {
            problem = named.message();
            return false;
        }
        for (const consentry::engine::LogWitness& witness : witnesses) {
            std::string note;
            consentry::engine::TreeHead head;
            // The part of the verifier key before the first "+" serves as the witness's name.
            const std::string name = witness.verifierKey.substr(0, witness.verifierKey.find('+'));
            const Status fetched = consentry::engine::fetchCosignedCheckpoint(witness, session.log->origin(), note);
            // A witness that has not seen this log yet is mentioned and skipped; any other failure
            // to fetch ends the check, so that an unreachable witness is not taken for agreement.
            if (fetched.code() == Status::Code::NotFound) {
                std::cout << "the witness " << shown(name) << " has cosigned no checkpoint of this log yet\n";
                continue;
            }
            if (!fetched.ok()) {
                problem = fetched.message();
                return false;
            }
            if (const Status read = session.log->readCheckpoint(note, "the witness " + name, head); !read.ok()) {
                problem = read.message();
                return false;
            }
            std::cout << "the witness " << shown(name) << " cosigned the checkpoint of " << head.size << " record(s)\n";
            heads.push_back(head);
        }
    }
    if (options.witnessJournal) {
        std::vector<consentry::engine::journal::JournalCheckpoint> found;
        // readCheckpoints receives this counter first, and the loop below adds the entries that
        // fail the log's own check. If it finds 5 entries and leaves out 1, and 2 of the 5 fail, 3
        // are taken and 3 reported as left out.
        std::size_t ignored = 0;
        const Status read = consentry::engine::journal::readCheckpoints(session.log->origin(), ::geteuid(),
                                                                        ownExecutable(), found, ignored);
        if (!read.ok()) {
            problem = read.message();
            return false;
        }
        std::size_t taken = 0;
        for (const auto& entry : found) {
            consentry::engine::TreeHead head;
            // An entry of ours whose signature is not the log's: another
            // key signed it, and it binds nothing.
            if (session.log->readCheckpoint(entry.note, "the journal, " + entry.time, head).ok()) {
                heads.push_back(head);
                ++taken;
            } else {
                ++ignored;
            }
        }
        std::cout << "the journal holds " << taken << " checkpoint(s) of " << shown(session.log->origin());
        if (ignored > 0) {
            std::cout << "; " << ignored
                      << " entr(y/ies) that read like one were left out: sent by another user or program, or not"
                         " signed with the log's key";
        }
        std::cout << "\n";
    }
    return true;
}
