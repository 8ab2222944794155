// Writes to an IniConfigurationManager for ever, so that a test can kill it
// mid-write: consentry-ini-writer FILE
#include <string>

#include "IniConfigurationManager.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        return 2;
    }
    IniConfigurationManager store(argv[1]);
    const std::string padding(64 * 1024, 'x');
    for (unsigned long round = 0;; ++round) {
        // Every value of one round carries the round's number, so a file
        // mixing two writes shows.
        for (int key = 0; key < 4; ++key) {
            store.setValue("Policies/P" + std::to_string(key), std::to_string(round) + ":" + padding, 0);
        }
    }
}
