#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// The command line of zentrix-cli.

enum class TCliCommand { Road, Send, Download, Confirm, Hash, Profiles, Suite, Help, Version };

/// What `profiles` does: list them, import a file, export one.
enum class TProfilesAction { List, Import, Export };

/// What `suite` does: run suite files, check them, write a starter suite.
enum class TSuiteAction { Run, Lint, New, Check, Challenge };

struct TCliOptions {
    TCliCommand command = TCliCommand::Help;

    /// The profile whose values are the defaults instead of the stored settings.
    std::optional<std::string> profile;
    /// Lets send and road post to a profile marked production.
    bool production = false;

    // The window's configuration; unset values come from the stored settings.
    std::optional<std::string> partner;
    std::optional<std::string> sendingUrl;
    std::optional<std::string> receivingUrl;
    std::optional<std::string> confirmUrl;
    std::optional<std::string> msisdn;
    std::optional<std::string> suffix;
    std::optional<std::string> headersFile;
    bool basic = false;
    /// The environment variable that holds the password; unset: the stored password.
    std::optional<std::string> passwordEnv;

    std::vector<std::string> caFiles;
    std::vector<std::string> pinnedFingerprints;

    bool json = false;
    bool curl = false; // print the curl command of each request
    std::optional<std::string> junitFile;
    int32_t timeoutSeconds = 30;
    int32_t maxTimeSeconds = 300;
    /// The activity log; unset: none is written.
    std::optional<std::string> logFile = "Marendolog.txt";
    int32_t count = 1;

    std::optional<std::string> session; // confirm
    std::string challenge;              // hash
    bool base64decode = false;          // hash
    bool raw = false;                   // hash

    TProfilesAction profilesAction = TProfilesAction::List; // profiles
    std::string profilesArgument;                           // profiles import FILE, export NAME
    std::optional<std::string> outputFile;                  // profiles export
    bool replace = false;                                   // profiles import

    TSuiteAction suiteAction = TSuiteAction::Run; // suite
    std::vector<std::string> suiteFiles;          // suite run FILE..., suite lint FILE...
    std::vector<std::string> tags;                // suite run --tag T (any of them)
    std::optional<std::string> dataFile;          // suite run --data FILE
    bool bail = false;                            // suite run: stop at the first step that does not hold
    bool dryRun = false;                          // suite run: print the requests, send nothing
    int32_t shardIndex = 1;                       // suite run --shard I/N, I from 1
    int32_t shardCount = 1;
    int32_t jobs = 1;                    // suite run: suites at once
    bool tap = false;                    // suite run: TAP 13 on standard output
    std::optional<std::string> htmlFile; // suite run --html FILE
    int32_t lockWaitSeconds = 300;       // suite run: how long to wait for a held mailbox
    std::optional<int32_t> runEntry;     // suite check: the history entry the kept run starts at
};

/// A command line that cannot be run as given; its text says why.
class EUsage : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Reads the arguments after the program name. Throws EUsage.
[[nodiscard]] TCliOptions parseCliOptions(const std::vector<std::string>& arguments);

/// The text of --help.
[[nodiscard]] std::string cliUsage();

/// True for 64 hex digits, any case, with ':' anywhere.
[[nodiscard]] bool isSha256Fingerprint(const std::string& text);
