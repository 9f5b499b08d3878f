#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// The command line of zentrix-cli.

enum class TCliCommand { Road, Send, Download, Confirm, Hash, Help, Version };

struct TCliOptions {
    TCliCommand command = TCliCommand::Help;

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
    /// The activity log; unset: none is written.
    std::optional<std::string> logFile = "Marendolog.txt";
    int32_t count = 1;

    std::optional<std::string> session; // confirm
    std::string challenge;              // hash
    bool base64decode = false;          // hash
    bool raw = false;                   // hash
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
