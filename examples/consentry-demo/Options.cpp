/*
 * Holds the help text and turns the command line into one checked Options value. parse first walks
 * the arguments, judging each option's own value on the spot and setting aside the words that are
 * not options. Only then does it settle the command, the combinations of options and the policy
 * name, because options may stand in any order and before or after the command. A mistake is
 * thrown as UsageProblem, so a caller gets either a complete result or none; help and version
 * requests return early, without the later checks.
 */
#include "Options.h"
#include "consentry/engine/ApplicationRegistry.h"

#include "ConsentProtocol.h"
#include "consentry/engine/ConsentLabels.h"
#include "consentry/engine/ConsentStore.h"
#include "consentry/engine/PolicyRules.h"
#include "consentry/engine/TerminalText.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>

// One literal, joined from its pieces at compile time; CONSENTRY_MANAGED_FOLDER must therefore be
// a string literal itself. Names, defaults and limits are written out by hand here, so a change in
// parse needs the matching change in this text.
const char* const usage =
    "Usage: consentry-demo [OPTIONS] COMMAND [NAME]\n"
    "\n"
    "Asks for, shows and stores consent decisions through the Consentry service.\n"
    "\n"
    "Commands:\n"
    "  get NAME       show the policy's value (\"Prompt\" while undecided)\n"
    "  ask NAME       ask the user now and wait for the answer (synchronous road)\n"
    "  request NAME   send the request and wait until the answer is stored\n"
    "                 (asynchronous road)\n"
    "  reset NAME     withdraw the decision: the policy is undecided again, and\n"
    "                 a withdrawal receipt is added (its receipts stay)\n"
    "  list           show every stored policy\n"
    "  history [NAME] show the consent receipts, oldest first\n"
    "  use NAME       record that this host acted under the policy (sent\n"
    "                 something --to DEST); exit 4, recording nothing, when the\n"
    "                 policy does not allow it now\n"
    "  watch [NAME]   print a line (NAME: VALUE) for each change of a decision,\n"
    "                 made here, by any other process or by the administrator,\n"
    "                 until interrupted\n"
    "\n"
    "Options:\n"
    "  --app ID          the application this host is, in its receipts and in\n"
    "                    the person's list of applications (default:\n"
    "                    consentry-demo)\n"
    "  --config FILE     the SQLite database that keeps the decisions\n"
    "                    (default: $XDG_CONFIG_HOME/consentry/ID.db)\n"
    "  --data DIR        the folder holding locale/<LANG>/<NAME>.msg\n"
    "                    (default: the sample texts shipped with the demo)\n"
    "  --lang LANG       the language of the consent texts (default: from\n"
    "                    LANGUAGE, LC_ALL, LC_MESSAGES or LANG, else \"en\")\n"
    "  --choices A,B,..  the choices offered (default: Allow,Deny)\n"
    "  --answer VALUE    answer every request with VALUE without asking (one of\n"
    "                    the choices, or Prompt to leave it undecided)\n"
    "  --timeout SECS    how long 'request' waits for the answer (default: 300)\n"
    "  --ui WHICH        auto, dialog or console: how a person is asked\n"
    "                    (default auto: a dialog when a display can be opened)\n"
    "  --json            history: one JSON object per line; a text that is not\n"
    "                    valid UTF-8 is given as {\"base64\": \"...\"}\n"
    "  --check           history: for each decision, the receipt that backs it\n"
    "                    (the latest since its last withdrawal that answered it),\n"
    "                    or that it has none or its text changed; exit 1 if any\n"
    "  --verify          history: walk the receipts' hash chain and the kept\n"
    "                    texts; exit 1 naming the first receipt that was changed,\n"
    "                    removed, reordered or inserted\n"
    "  --export FORMAT   history: the receipts as auditors read them, one JSON\n"
    "                    object per line: kantara (Kantara Consent Receipt\n"
    "                    v1.1; given consents only) or dpv (W3C DPV consent\n"
    "                    records, JSON-LD)\n"
    "  --head            history: print the chain's head (the newest record's\n"
    "                    hash, receipt or use) and how many records it covers,\n"
    "                    to be kept elsewhere\n"
    "  --verify --head H history --verify, and exit 1 unless the chain holds the\n"
    "                    head H kept before (a chain cut before it, or rebuilt,\n"
    "                    does not)\n"
    "  --key             history: print the log's verifier key, which checks its\n"
    "                    checkpoints and proofs\n"
    "  --checkpoint      history: print a signed checkpoint of the log (its\n"
    "                    records' tree: size and root), to be kept elsewhere\n"
    "  --prove ID        history: write a proof file that receipt ID is in the\n"
    "                    log, which 'consentry verify-proof' checks with no store\n"
    "  --verify --since FILE  history --verify, and exit 1 unless the store holds\n"
    "                    every record of the checkpoint kept in FILE, as it was\n"
    "  --verify --witness journal  the same for every checkpoint this host sent\n"
    "                    to the system journal\n"
    "  --verify --witness named  the same for the last checkpoint each witness\n"
    "                    the administrator names (witnesses.list) cosigned\n"
    "  --uses            history: what was done under each consent, oldest first\n"
    "                    (with --json, one JSON object per line); with --text,\n"
    "                    the payload kept under SHA256\n"
    "  --to DEST         use: where it went (a URL, a host, a file)\n"
    "  --tag TAG         use: the feature that acted (default: none)\n"
    "  --bytes N         use: how many bytes went (default: 0)\n"
    "  --payload FILE    use: exactly what went; its SHA-256 is recorded, and\n"
    "                    the policy's last payload kept (up to 64 KiB)\n"
    "  --text SHA256     history: write the consent text kept under SHA256, its\n"
    "                    exact bytes, to standard output (escaped as the\n"
    "                    listings are when that is a terminal)\n"
    "  --host FILE       who asks for consent, where, and what for, as JSON\n"
    "                    (default: host.json in the data folder, if there)\n"
    "  --given A,B,..    the answers that give consent (default: Allow)\n"
    "  --refused A,B,..  the answers that refuse it (default: Deny)\n"
    "  --managed DIR     the administrator's policies, *.json files of names to\n"
    "                    values (default: " CONSENTRY_MANAGED_FOLDER
    ")\n"
    "  --user-initiated  ask/request: the person asked for this question (a\n"
    "                    button they pressed): asked even after repeated\n"
    "                    dismissals or against a standing preference\n"
    "  --once            offer \"Allow this time\" too: the policy reads Allow in\n"
    "                    this run only, and nothing is stored\n"
    "  --valid-for TIME  a decision older than TIME (such as 365d, 12h, 30m or\n"
    "                    2s) reads as undecided, so it is asked again\n"
    "  --reconsent-on-change  a decision given on another consent text than\n"
    "                    the policy's current one reads as undecided\n"
    "  -h, --help        show this help\n"
    "  --version         show the version\n"
    "  --                end of options: what follows is the command and name\n"
    "\n"
    "A policy name is not empty, does not start or end with \"/\" and holds no\n"
    "\"//\" and no \".\" part, so that one decision has one spelling.\n"
    "\n"
    "Names, values and consent texts are shown with control characters escaped:\n"
    "\\xNN for a byte that is not UTF-8, a C0 control or DEL (a consent text keeps\n"
    "its line breaks and tabs), \\u{NNNN} for a C1 control or a bidirectional\n"
    "override, and \\\\ for a backslash in a name or value.\n"
    "\n"
    "Exit status: 0 decided (or done), 1 undecided, 2 usage error, 3 failure,\n"
    "4 not allowed (use: nothing was recorded, and nothing may be sent).\n";

namespace {

// "365d", "12h", "30m", "2s": a whole number and its unit; none when not one.
std::optional<long long> durationSeconds(const std::string& text)
{
    // The first character that is not a digit must be the last one. In "365d" it stands at 3, the
    // size less one; "12" has none, and "1h30m" has it at 1, so both are refused, as is a unit
    // without a number.
    if (text.size() < 2 || text.find_first_not_of("0123456789") != text.size() - 1) {
        return std::nullopt;
    }
    const std::map<char, long long> units{{'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}};
    const auto unit = units.find(text.back());
    // Ten characters leave at most nine digits, so neither stoll nor the multiplication can
    // overflow: 999999999 days are about 8.6e13 seconds.
    if (unit == units.end() || text.size() > 10) {
        return std::nullopt;
    }
    const long long seconds = std::stoll(text.substr(0, text.size() - 1)) * unit->second;
    // Zero, as in "0d", is refused like a malformed text, since every decision would be older than
    // that.
    return seconds > 0 ? std::optional<long long>(seconds) : std::nullopt;
}

// Empty parts are dropped, so "Allow,,Deny" gives two choices and "," gives none. Spaces are kept:
// "Allow, Deny" has " Deny" as its second choice.
std::vector<std::string> splitChoices(const std::string& list)
{
    std::vector<std::string> choices;
    std::stringstream stream(list);
    std::string choice;
    while (std::getline(stream, choice, ',')) {
        if (!choice.empty()) {
            choices.push_back(choice);
        }
    }
    return choices;
}

// Refuses an empty value given either way, as in "--config=" or as an empty argument of its own,
// and otherwise passes the value through, so that it can wrap value() in an assignment.
std::string nonEmpty(const std::string& option, std::string value)
{
    if (value.empty()) {
        throw UsageProblem(option + " needs a value");
    }
    return value;
}

// Usage messages quote what was typed, which may hold control characters; those are escaped before
// the message can reach a terminal.
std::string shown(const std::string& text)
{
    return consentry::engine::terminalSafe(text, consentry::engine::TerminalText::Field);
}

}  // namespace

// The name becomes one folder below locale/, so whatever would lead elsewhere is refused: a slash,
// "." and "..". languageFromEnvironment uses the same test on names taken from the environment.
bool isLanguageName(const std::string& language)
{
    return !language.empty() && language != "." && language != ".." && language.find('/') == std::string::npos;
}

// Returns only options that fit together; whatever is wrong is thrown as UsageProblem. When the
// command is --help or --version, the arguments after it have not been looked at and the other
// fields hold only what came before it.
Options parse(const std::vector<std::string>& arguments)
{
    Options options;
    std::vector<std::string> positional;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        // A copy, because the value after "=" is cut off below and both the comparisons and the
        // messages need the bare option name.
        std::string argument = arguments[i];
        // Only the first "--" ends the options; a second one is an ordinary word and is counted
        // among the positional ones.
        if (!optionsEnded && argument == "--") {
            optionsEnded = true;
            continue;
        }
        if (!optionsEnded && argument == "-h") {
            options.command = "--help";
            return options;
        }
        // Only words starting with two dashes are options. Apart from -h, a word with a single
        // dash, such as "-x", is positional and is later judged as a command or policy name.
        if (optionsEnded || argument.rfind("--", 0) != 0) {
            positional.push_back(argument);
            continue;
        }
        std::optional<std::string> inlineValue;
        const auto equals = argument.find('=');
        // The split is at the first "=", so a value may hold more of them: "--tag=a=b" gives the
        // tag "a=b".
        if (equals != std::string::npos) {
            inlineValue = argument.substr(equals + 1);
            argument = argument.substr(0, equals);
        }
        // Gives the option's value, from after the "=" or else from the next argument, which it
        // consumes by moving i. A second call within one branch could therefore swallow a further
        // argument, so each branch calls it once and keeps the result. The next argument is taken
        // whatever it looks like: "--tag --json" sets the tag to "--json". An empty value after
        // "=" still counts as given.
        const auto value = [&]() -> std::string {
            if (inlineValue) {
                return *inlineValue;
            }
            if (i + 1 >= arguments.size()) {
                throw UsageProblem("option " + argument + " needs a value");
            }
            return arguments[++i];
        };
        if (argument == "--help" || argument == "--version") {
            // An option without a value must refuse one, or "--version=2" would pass as if the
            // "=2" had been understood.
            if (inlineValue) {
                throw UsageProblem(argument + " takes no value");
            }
            options.command = argument;
            return options;
        } else if (argument == "--app") {
            options.application = value();
            // Checked after the assignment, which does no harm: the throw discards the whole
            // Options object.
            if (!consentry::engine::ApplicationRegistry::isApplicationId(options.application)) {
                throw UsageProblem(
                    "--app takes an application id: 1 to 64 letters, digits, '.', '_' or '-', not"
                    " starting with '.' or '-'");
            }
        } else if (argument == "--config") {
            options.configFile = nonEmpty(argument, value());
        } else if (argument == "--data") {
            options.dataDirectory = nonEmpty(argument, value());
        } else if (argument == "--lang") {
            options.language = value();
            if (!isLanguageName(*options.language)) {
                throw UsageProblem("--lang takes a language folder name, such as en or de (no \"/\", not \"..\")");
            }
        } else if (argument == "--answer") {
            // Not compared with the choices yet, because --choices may still follow; that is done
            // at the end.
            options.answer = value();
        } else if (argument == "--choices") {
            options.choices = splitChoices(value());
            // A value such as "," is not empty, yet no choice is left after the split.
            if (options.choices.empty()) {
                throw UsageProblem("--choices needs at least one choice");
            }
            // The engine's own rule for choices is applied here, so that a bad list is a usage
            // error before anything is asked.
            if (const auto checked = consentry::engine::ConsentSettings::checkChoices(options.choices); !checked.ok()) {
                throw UsageProblem("--choices: " + shown(checked.message()));
            }
        } else if (argument == "--timeout") {
            const std::string text = value();
            char* end = nullptr;
            const long seconds = std::strtol(text.c_str(), &end, 10);
            // Empty text is tested on its own, since strtol leaves end at the terminating zero
            // there just as after a good number. A number too large for long comes back as the
            // largest long and fails the upper bound; that bound of one day also makes the cast to
            // int below exact.
            if (text.empty() || *end != '\0' || seconds < 0 || seconds > 86400) {
                throw UsageProblem("--timeout takes a number of seconds from 0 to 86400");
            }
            options.timeoutSeconds = static_cast<int>(seconds);
        } else if (argument == "--ui") {
            options.userInterface = value();
            if (options.userInterface != "auto" && options.userInterface != "dialog" &&
                options.userInterface != "console") {
                throw UsageProblem("--ui takes auto, dialog or console");
            }
        } else if (argument == "--managed") {
            options.managedFolder = nonEmpty(argument, value());
        } else if (argument == "--valid-for") {
            const std::string text = value();
            options.validSeconds = durationSeconds(text);
            if (!options.validSeconds) {
                throw UsageProblem("--valid-for takes a duration such as 365d, 12h, 30m or 2s (at least 1s)");
            }
        } else if (argument == "--once" || argument == "--reconsent-on-change" || argument == "--user-initiated") {
            // These options share one branch: the conditional below picks the field itself, not
            // its value, and sets it. The last field is taken for whatever name is left, so
            // another name added to this test needs its own arm there.
            if (inlineValue) {
                throw UsageProblem(argument + " takes no value");
            }
            (argument == "--once"                  ? options.once
             : argument == "--reconsent-on-change" ? options.reconsentOnChange
                                                   : options.userInitiated) = true;
        } else if (argument == "--json" || argument == "--check" || argument == "--verify" || argument == "--uses") {
            // The same pattern, with --verify as the name left over. Whether the views may be
            // combined is judged after the loop, when they are all known.
            if (inlineValue) {
                throw UsageProblem(argument + " takes no value");
            }
            (argument == "--json"    ? options.json
             : argument == "--check" ? options.check
             : argument == "--uses"  ? options.uses
                                     : options.verify) = true;
        } else if (argument == "--key" || argument == "--checkpoint") {
            if (inlineValue) {
                throw UsageProblem(argument + " takes no value");
            }
            (argument == "--key" ? options.logKey : options.checkpoint) = true;
        } else if (argument == "--prove") {
            options.proveReceipt = nonEmpty(argument, value());
        } else if (argument == "--since") {
            // Files add up over repeated --since options, and each is checked later. An option
            // with a single value, such as --config, keeps the last one given.
            options.sinceFiles.push_back(nonEmpty(argument, value()));
        } else if (argument == "--witness") {
            // The two kinds set separate flags, so giving --witness twice asks for both.
            const std::string witness = value();
            if (witness != "journal" && witness != "named") {
                throw UsageProblem(
                    "--witness takes journal (the checkpoints this host sent to the system journal) or named (the"
                    " last checkpoint each witness in the managed folder's witnesses.list cosigned)");
            }
            (witness == "journal" ? options.witnessJournal : options.witnessNamed) = true;
        } else if (argument == "--to") {
            options.destination = nonEmpty(argument, value());
        } else if (argument == "--tag") {
            options.tag = value();
        } else if (argument == "--bytes") {
            const std::string text = value();
            // Signs, spaces and other characters are refused before the conversion, and 18 digits
            // always fit in 64 bits, so stoull cannot throw below.
            if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) {
                throw UsageProblem("--bytes takes a number of bytes");
            }
            options.bytes = std::stoull(text);
        } else if (argument == "--payload") {
            options.payloadFile = nonEmpty(argument, value());
        } else if (argument == "--export") {
            options.exportFormat = value();
            // The names are matched exactly, in lower case, so an unsupported format ends here and
            // not after the store has been opened.
            if (*options.exportFormat != "kantara" && *options.exportFormat != "dpv") {
                throw UsageProblem("--export takes kantara or dpv");
            }
        } else if (argument == "--head") {
            // A value only where one is given: "--head H" (H a chain head) or "--head=H".
            // Any hex word is taken as the head meant (in capitals too, as
            // some tools print hashes), and judged here, so that one cut
            // short is said to be so.
            const auto isHex = [](const std::string& text) {
                return !text.empty() && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
            };
            const auto isHead = [&](const std::string& text) {
                return text.size() == 64 && isHex(text);
            };
            // Set with or without a value; whether this is a view of its own or a part of --verify
            // is decided after the loop by expectedHead.
            options.head = true;
            // The next word is taken as the head only if it is all hex and at least 32 characters
            // long. A 40-digit word is thus taken and then refused as too short, while "--head
            // cafe" leaves "cafe" as a positional word. A value after "=" is taken whatever its
            // length or characters.
            if (inlineValue || (i + 1 < arguments.size() && isHex(arguments[i + 1]) && arguments[i + 1].size() >= 32)) {
                options.expectedHead = value();
                // Lower case is the form in which heads are printed, so one kept in capitals still
                // matches. The unsigned char matters: tolower is undefined for a negative char,
                // which a byte above 127 can be.
                std::transform(options.expectedHead->begin(), options.expectedHead->end(),
                               options.expectedHead->begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                if (!isHead(*options.expectedHead)) {
                    throw UsageProblem(
                        "--head takes a chain head in hex, as 'history --head' prints it (64 of 0-9 "
                        "and a-f)");
                }
            }
        } else if (argument == "--text") {
            options.textSha256 = value();
            const std::string& sha = *options.textSha256;
            // Unlike --head, this takes lower case only, as history shows the hashes, and leaves
            // the value unchanged.
            if (sha.size() != 64 || sha.find_first_not_of("0123456789abcdef") != std::string::npos) {
                throw UsageProblem("--text takes a SHA-256 in hex, as history shows it (64 of 0-9 and a-f)");
            }
        } else if (argument == "--host") {
            options.hostFile = nonEmpty(argument, value());
        } else if (argument == "--given" || argument == "--refused") {
            (argument == "--given" ? options.given : options.refused) = splitChoices(value());
        } else {
            // Reached by any word with two leading dashes that no branch above knows; a policy
            // name of that form has to follow "--".
            throw UsageProblem("unknown option " + shown(argument));
        }
    }
    // From here on the whole line is known, so the checks can compare options with the command and
    // with each other.
    if (positional.empty()) {
        throw UsageProblem("no command given");
    }
    options.command = positional[0];
    const bool takesName = options.command == "get" || options.command == "ask" || options.command == "request" ||
                           options.command == "reset" || options.command == "use";
    // Commands whose policy name may be left out.
    const bool history = options.command == "history" || options.command == "watch";
    // The word is checked before the combinations of options, so a mistyped command is named as
    // such and not blamed on its options.
    if (!takesName && !history && options.command != "list") {
        throw UsageProblem("unknown command '" + shown(options.command) + "'");
    }
    // --head H is a part of --verify; --head alone is a view of its own.
    const bool headView = options.head && !options.expectedHead;
    // Each view adds 0 or 1, so a sum above 1 means that two were asked for. "--verify --head H"
    // counts as one, because headView is false once a head is given. --uses is left out of the
    // sum, since it goes with --json or --text.
    const int views = int(options.json) + int(options.check) + int(options.verify) + int(bool(options.textSha256)) +
                      int(headView) + int(bool(options.exportFormat)) + int(options.logKey) + int(options.checkpoint) +
                      int(bool(options.proveReceipt));
    // options.head is tested besides the sum because "--head H" does not count as a view, yet
    // belongs to history just the same.
    if ((views > 0 || options.head) && options.command != "history") {
        throw UsageProblem(
            "--json, --check, --verify, --head, --export, --text, --key, --checkpoint and --prove go with 'history'");
    }
    if (views > 1) {
        throw UsageProblem(
            "--json, --check, --verify, --head, --export, --text, --key, --checkpoint and --prove do not go together");
    }
    // Checkpoints to compare with mean something only while the chain is walked, so without
    // --verify they are refused instead of being ignored.
    if ((!options.sinceFiles.empty() || options.witnessJournal || options.witnessNamed) && !options.verify) {
        throw UsageProblem("--since and --witness go with --verify");
    }
    // An empty tag is the same as none, so "--tag=" does not tie the line to 'use'.
    const bool useOptions = options.destination || !options.tag.empty() || options.bytes || options.payloadFile;
    if (useOptions && options.command != "use") {
        throw UsageProblem("--to, --tag, --bytes and --payload go with 'use'");
    }
    // A use is recorded together with where the data went, so there is no default destination to
    // fall back on.
    if (options.command == "use" && !options.destination) {
        throw UsageProblem("'use' needs --to DEST: where it went");
    }
    if (options.bytes && options.payloadFile) {
        throw UsageProblem("--bytes and --payload do not go together: a payload's size is its bytes");
    }
    // --check and --verify judge receipts and the export formats describe them, so the listing of
    // uses cannot be combined with these.
    if (options.uses &&
        (options.command != "history" || options.check || options.verify || options.head || options.exportFormat)) {
        throw UsageProblem("--uses goes with 'history', alone or with --json or --text");
    }
    // Catches a head given with another view or with none: "history --check --head H" passes the
    // sum of views, as only --check counts there.
    if (options.expectedHead && !options.verify) {
        throw UsageProblem("--head H goes with --verify");
    }
    // These views concern the whole log, one kept text or one receipt ID, so a policy name could
    // not narrow them. --json, --check and --export may still be followed by one.
    if ((options.verify || options.textSha256 || options.head || options.logKey || options.checkpoint ||
         options.proveReceipt) &&
        positional.size() > 1) {
        throw UsageProblem("--verify, --head, --text, --key, --checkpoint and --prove take no policy name");
    }
    // Counts the command word too. "get" expects 2, "list" 1, and "history" 1 or 2 depending on
    // whether a name was given; "history A B" expects 2, has 3 and is refused as too many.
    const std::size_t expected = takesName || (history && positional.size() > 1) ? 2 : 1;
    if (positional.size() < expected) {
        throw UsageProblem("'" + options.command + "' needs a policy name");
    }
    if (positional.size() > expected) {
        throw UsageProblem("too many arguments");
    }
    if (expected == 2) {
        options.policyName = positional[1];
        // Judged by the engine's own rule, so that a name refused here, such as "A//B", does not
        // first reach the store or a question to the person.
        if (!consentry::engine::isPolicyName(options.policyName)) {
            throw UsageProblem("'" + shown(options.policyName) +
                               "' is not a policy name (empty, or starts or ends with \"/\", or holds \"//\", a "
                               "\".\" or a \"..\" part)");
        }
    }
    // "Prompt" answers as Esc does: the policy stays undecided.
    const bool onceAnswer = options.once && options.answer && *options.answer == consentry::engine::onceChoice;
    // Done last so that the order of --answer, --choices and --once does not matter: "--answer Yes
    // --choices Yes,No" is accepted, while "--answer Yes" alone is not among the default choices.
    // The one-time answer needs --once, unless the list of choices itself holds it.
    if (options.answer && *options.answer != consentry::protocol::undecided && !onceAnswer &&
        std::find(options.choices.begin(), options.choices.end(), *options.answer) == options.choices.end()) {
        throw UsageProblem("--answer " + shown(*options.answer) + " is not one of the choices offered (--choices)");
    }
    return options;
}
