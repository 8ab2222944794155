// The demo's command line: its options, its commands and how they are read.
#ifndef CONSENTRY_DEMO_OPTIONS_H
#define CONSENTRY_DEMO_OPTIONS_H

#include <optional>
#include <string>
#include <vector>

extern const char* const usage;

struct Options {
    std::string command;
    std::string policyName;
    std::string application = "consentry-demo";  // --app: its id in the receipts and the registry
    std::optional<std::string> configFile;
    std::optional<std::string> dataDirectory;
    std::optional<std::string> language;
    std::vector<std::string> choices{"Allow", "Deny"};
    std::optional<std::string> answer;
    int timeoutSeconds = 300;
    std::string userInterface = "auto";
    bool json = false;
    bool check = false;
    bool verify = false;
    std::optional<std::string> textSha256;    // history --text
    std::optional<std::string> exportFormat;  // history --export kantara|dpv
    bool head = false;                        // history --head: print the chain's head
    std::optional<std::string> expectedHead;  // history --verify --head H
    std::optional<std::string> hostFile;
    std::vector<std::string> given{"Allow"};
    std::vector<std::string> refused{"Deny"};
    std::optional<std::string> managedFolder;  // --managed; else the machine's folder
    bool once = false;                         // offer "Allow this time"
    std::optional<long long> validSeconds;     // --valid-for
    bool reconsentOnChange = false;
    bool userInitiated = false;  // --user-initiated: the person's own request
    // use NAME --to DEST [--tag T] [--bytes N | --payload FILE]
    std::optional<std::string> destination;
    std::string tag;
    std::optional<unsigned long long> bytes;
    std::optional<std::string> payloadFile;
    bool uses = false;  // history --uses: what was done under each consent
    // The log: history --key, --checkpoint, --prove ID; --verify --since
    // FILE and --witness journal.
    bool logKey = false;
    bool checkpoint = false;
    std::optional<std::string> proveReceipt;
    std::vector<std::string> sinceFiles;
    bool witnessJournal = false;
    bool witnessNamed = false;  // --witness named: the administrator's witnesses
};

class UsageProblem {
public:
    explicit UsageProblem(std::string theText) : text(std::move(theText)) {}
    std::string text;
};

// A language is one folder below locale/.
bool isLanguageName(const std::string& language);

// The options and the command with its name; throws UsageProblem. For
// --help and --version the command is the option itself.
Options parse(const std::vector<std::string>& arguments);

#endif
