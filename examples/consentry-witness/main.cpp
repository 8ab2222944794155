// consentry-witness: a witness of Consentry logs for a fleet, speaking the
// transparency-log witness protocol over HTTP. It keeps the last checkpoint
// of each log it knows, cosigns a new one only with a proof that it extends
// that one (409 and its size when the log's idea of the last one is not
// its own), and serves what it cosigned.
//   consentry-witness --state FILE --key FILE --name NAME --logs FILE --listen HOST:PORT
//   consentry-witness --key FILE --name NAME --print-key
// --logs names a file of the logs' verifier keys (history --key), one a
// line. The key is made on first use, readable by its owner alone. Exit 0
// on SIGTERM or SIGINT, 1 when it cannot start, 2 a usage error.
#include <signal.h>

#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <httplib.h>

#include "KeyFile.h"
#include "Witness.h"

namespace tlog = consentry::tlog;

namespace {

httplib::Server* running = nullptr;

void stop(int)
{
    if (running != nullptr) {
        running->stop();
    }
}

const char* const usage =
    "usage: consentry-witness --state FILE --key FILE --name NAME --logs FILE --listen HOST:PORT\n"
    "       consentry-witness --key FILE --name NAME --print-key\n";

}  // namespace

int main(int argc, char** argv)
{
    std::string state;
    std::string keyFile;
    std::string name;
    std::string logsFile;
    std::string listen;
    bool printKey = false;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        const auto value = [&](std::string& into) {
            if (i + 1 >= argc) {
                return false;
            }
            into = argv[++i];
            return true;
        };
        if (word == "--print-key") {
            printKey = true;
        } else if (!((word == "--state" && value(state)) || (word == "--key" && value(keyFile)) ||
                     (word == "--name" && value(name)) || (word == "--logs" && value(logsFile)) ||
                     (word == "--listen" && value(listen)))) {
            std::cerr << usage;
            return 2;
        }
    }
    if (keyFile.empty() || name.empty() || (!printKey && (state.empty() || logsFile.empty() || listen.empty()))) {
        std::cerr << usage;
        return 2;
    }
    std::optional<tlog::SigningKey> key;
    std::string problem;
    if (tlog::loadKeyFile(keyFile, name, tlog::signatureTypes::cosignatureV1, true, key, problem) !=
        tlog::KeyFileResult::Ok) {
        std::cerr << "consentry-witness: " << problem << "\n";
        return 1;
    }
    if (printKey) {
        std::cout << key->verifierKey() << "\n";
        return 0;
    }
    std::vector<tlog::VerifierKey> logs;
    std::ifstream list(logsFile);
    if (!list) {
        std::cerr << "consentry-witness: cannot read " << logsFile << "\n";
        return 1;
    }
    for (std::string line; std::getline(list, line);) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const auto log = tlog::VerifierKey::parse(line, &problem);
        if (!log || log->type() != tlog::signatureTypes::ed25519) {
            std::cerr << "consentry-witness: " << logsFile << ": not a log's verifier key: " << line << "\n";
            return 1;
        }
        logs.push_back(*log);
    }
    const std::size_t colon = listen.rfind(':');
    if (colon == std::string::npos) {
        std::cerr << usage;
        return 2;
    }
    const std::string host = listen.substr(0, colon);
    const int port = std::atoi(listen.c_str() + colon + 1);
    try {
        Witness witness(state, *key, logs);
        httplib::Server server;
        server.set_payload_max_length(64 * 1024);
        const auto answer = [](httplib::Response& response, const WitnessReply& reply) {
            response.status = reply.status;
            response.set_content(reply.body, reply.contentType.c_str());
        };
        server.Post("/add-checkpoint", [&](const httplib::Request& request, httplib::Response& response) {
            answer(response, witness.addCheckpoint(request.body));
        });
        server.Get(R"(/([0-9a-f]{64})/checkpoint)", [&](const httplib::Request& request, httplib::Response& response) {
            answer(response, witness.checkpoint(request.matches[1]));
        });
        const int bound = port == 0                                 ? server.bind_to_any_port(host.c_str())
                          : server.bind_to_port(host.c_str(), port) ? port
                                                                    : -1;
        if (bound <= 0) {
            std::cerr << "consentry-witness: cannot listen on " << listen << "\n";
            return 1;
        }
        running = &server;
        signal(SIGTERM, stop);
        signal(SIGINT, stop);
        std::cout << "listening on http://" << host << ":" << bound << " as " << key->verifierKey() << std::endl;
        server.listen_after_bind();
    } catch (const std::exception& error) {
        std::cerr << "consentry-witness: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
