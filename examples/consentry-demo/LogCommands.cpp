#include "LogCommands.h"

#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "consentry/engine/Journal.h"
#include "consentry/engine/TerminalText.h"
#include "consentry/engine/TransparencyLog.h"

namespace {

using consentry::engine::Status;

std::string ownExecutable()
{
    char path[4096];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
}

std::string shown(const std::string& text)
{
    return consentry::engine::terminalSafe(text, consentry::engine::TerminalText::Field);
}

}  // namespace

int openLog(const Options& options, Session& session, bool writes)
{
    if (session.decisions->path().empty()) {
        return Decided;
    }
    session.log = std::make_unique<consentry::engine::TransparencyLog>(
        *session.decisions, consentry::engine::TransparencyLog::keyFileFor(session.decisions->path()),
        consentry::engine::TransparencyLog::originFor(options.application));
    const Status opened = session.log->open(writes);
    if (!opened.ok()) {
        session.log.reset();
        // Only a command that writes, or one that needs the log, is told.
        if (writes && opened.code() != Status::Code::Unavailable) {
            std::cerr << "consentry-demo: warning: no checkpoints of this run: " << shown(opened.message())
                      << std::endl;
        }
        return Decided;
    }
    if (writes) {
        session.publisher = std::make_unique<consentry::engine::CheckpointPublisher>(*session.log);
    }
    return Decided;
}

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
    const Status made = options.checkpoint ? session.log->checkpoint(text)
                                           : session.log->prove(*options.proveReceipt, text);
    if (!made.ok()) {
        return fail(made.message());
    }
    std::cout << text;
    return Decided;
}

bool witnessedHeads(const Options& options, Session& session, std::vector<consentry::engine::TreeHead>& heads,
                    std::string& problem)
{
    heads.clear();
    if (options.sinceFiles.empty() && !options.witnessJournal) {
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
    if (options.witnessJournal) {
        std::vector<consentry::engine::journal::JournalCheckpoint> found;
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
