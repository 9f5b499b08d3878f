#include "CliOptions.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <functional>
#include <map>

namespace {

int32_t wholeNumberIn(const std::string& option, const std::string& text, int32_t low, int32_t high) {
    int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < low ||
        value > high)
        throw EUsage(option + " wants a whole number from " + std::to_string(low) + " to " +
                     std::to_string(high) + ", not '" + text + "'");
    return value;
}

const std::map<std::string, TCliCommand>& commands() {
    static const std::map<std::string, TCliCommand> names = {
        {"road", TCliCommand::Road},         {"send", TCliCommand::Send},
        {"download", TCliCommand::Download}, {"confirm", TCliCommand::Confirm},
        {"hash", TCliCommand::Hash},         {"profiles", TCliCommand::Profiles},
        {"help", TCliCommand::Help},         {"version", TCliCommand::Version},
    };
    return names;
}

bool talksToTheGateway(TCliCommand command) {
    return command == TCliCommand::Road || command == TCliCommand::Send || command == TCliCommand::Download ||
           command == TCliCommand::Confirm;
}

// Options that belong to one command only, checked once the command is known.
void checkCommandOptions(const TCliOptions& options, const std::vector<std::string>& given) {
    const auto was = [&](const std::string& name) {
        return std::find(given.begin(), given.end(), name) != given.end();
    };
    if (options.command == TCliCommand::Confirm && !options.session)
        throw EUsage("confirm needs --session ID (the session id of a download)");
    if (options.command != TCliCommand::Confirm && options.session)
        throw EUsage("--session belongs to confirm");
    if (options.command != TCliCommand::Hash)
        for (const char* name : {"--challenge", "--base64decode", "--raw"})
            if (was(name))
                throw EUsage(std::string(name) + " belongs to hash");
    const bool listing =
        options.command == TCliCommand::Profiles && options.profilesAction == TProfilesAction::List;
    if (!talksToTheGateway(options.command))
        for (const char* name : {"--count", "--json", "--junit", "--timeout", "--max-time", "--ca-file",
                                 "--pin-sha256", "--curl"})
            if (was(name) && !(listing && std::string(name) == "--json"))
                throw EUsage(std::string(name) + " belongs to road, send, download and confirm");
    if (!talksToTheGateway(options.command) && was("--production"))
        throw EUsage("--production belongs to road and send");
    if (options.command == TCliCommand::Profiles && was("--profile"))
        throw EUsage("--profile belongs to road, send, download, confirm and hash");
    if (was("--output") &&
        !(options.command == TCliCommand::Profiles && options.profilesAction == TProfilesAction::Export))
        throw EUsage("--output belongs to profiles export");
    if (was("--replace") &&
        !(options.command == TCliCommand::Profiles && options.profilesAction == TProfilesAction::Import))
        throw EUsage("--replace belongs to profiles import");
}

// The words after "profiles": nothing (list), "import FILE" or "export NAME".
void readProfilesWords(TCliOptions& options, const std::vector<std::string>& words) {
    if (words.empty() || (words.size() == 1 && words[0] == "list")) {
        options.profilesAction = TProfilesAction::List;
        return;
    }
    if (words[0] == "import" || words[0] == "export") {
        const bool import = words[0] == "import";
        if (words.size() != 2)
            throw EUsage(std::string("profiles ") + words[0] +
                         (import ? " wants one FILE" : " wants one NAME"));
        options.profilesAction = import ? TProfilesAction::Import : TProfilesAction::Export;
        options.profilesArgument = words[1];
        return;
    }
    throw EUsage("profiles knows list, import FILE and export NAME, not '" + words[0] + "'");
}

} // namespace

bool isSha256Fingerprint(const std::string& text) {
    size_t digits = 0;
    for (const char c : text) {
        if (c == ':')
            continue;
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
        ++digits;
    }
    return digits == 64;
}

TCliOptions parseCliOptions(const std::vector<std::string>& arguments) {
    TCliOptions options;
    std::optional<TCliCommand> command;
    std::vector<std::string> given;
    std::vector<std::string> profilesWords;
    for (size_t i = 0; i < arguments.size(); ++i) {
        std::string argument = arguments[i];
        std::optional<std::string> inlineValue;
        if (const size_t equals = argument.find('=');
            argument.starts_with("--") && equals != std::string::npos) {
            inlineValue = argument.substr(equals + 1);
            argument.resize(equals);
        }
        const auto value = [&]() -> std::string {
            if (inlineValue)
                return *inlineValue;
            if (i + 1 >= arguments.size())
                throw EUsage(argument + " wants a value");
            return arguments[++i];
        };
        const auto flag = [&](bool& target) {
            if (inlineValue)
                throw EUsage(argument + " takes no value");
            target = true;
        };
        given.push_back(argument);

        if (!argument.starts_with("-") && command == TCliCommand::Profiles) {
            profilesWords.push_back(argument);
        } else if (!argument.starts_with("-")) {
            const auto found = commands().find(argument);
            if (found == commands().end())
                throw EUsage("unknown command '" + argument + "'");
            if (command)
                throw EUsage("one command at a time ('" + argument + "' after another)");
            command = found->second;
        } else if (argument == "--help" || argument == "-h") {
            return TCliOptions{};
        } else if (argument == "--version") {
            TCliOptions version;
            version.command = TCliCommand::Version;
            return version;
        } else if (argument == "--profile") {
            options.profile = value();
        } else if (argument == "--production") {
            flag(options.production);
        } else if (argument == "--output") {
            options.outputFile = value();
        } else if (argument == "--replace") {
            flag(options.replace);
        } else if (argument == "--partner") {
            options.partner = value();
        } else if (argument == "--sending-url") {
            options.sendingUrl = value();
        } else if (argument == "--receiving-url") {
            options.receivingUrl = value();
        } else if (argument == "--confirm-url") {
            options.confirmUrl = value();
        } else if (argument == "--msisdn") {
            options.msisdn = value();
        } else if (argument == "--suffix") {
            options.suffix = value();
        } else if (argument == "--headers-file") {
            options.headersFile = value();
        } else if (argument == "--basic") {
            flag(options.basic);
        } else if (argument == "--password-env") {
            options.passwordEnv = value();
            if (options.passwordEnv->empty())
                throw EUsage("--password-env wants the name of an environment variable");
        } else if (argument == "--password" || argument == "--pass") {
            throw EUsage("the password is never taken from the command line (other users can read it): "
                         "put it into an environment variable and name that with --password-env NAME");
        } else if (argument == "--ca-file") {
            options.caFiles.push_back(value());
        } else if (argument == "--pin-sha256") {
            options.pinnedFingerprints.push_back(value());
            if (!isSha256Fingerprint(options.pinnedFingerprints.back()))
                throw EUsage("--pin-sha256 wants a SHA-256 fingerprint: 64 hex digits, ':' allowed");
        } else if (argument == "--json") {
            flag(options.json);
        } else if (argument == "--curl") {
            flag(options.curl);
        } else if (argument == "--junit") {
            options.junitFile = value();
        } else if (argument == "--timeout") {
            options.timeoutSeconds = wholeNumberIn(argument, value(), 1, 86400);
        } else if (argument == "--max-time") {
            options.maxTimeSeconds = wholeNumberIn(argument, value(), 1, 86400);
        } else if (argument == "--log") {
            options.logFile = value();
            if (options.logFile->empty())
                throw EUsage("--log wants a file name (--no-log writes none)");
        } else if (argument == "--no-log") {
            bool noLog = false;
            flag(noLog);
            options.logFile.reset();
        } else if (argument == "--count") {
            options.count = wholeNumberIn(argument, value(), 1, 1000000);
        } else if (argument == "--session") {
            options.session = value();
        } else if (argument == "--challenge") {
            options.challenge = value();
        } else if (argument == "--base64decode") {
            flag(options.base64decode);
        } else if (argument == "--raw") {
            flag(options.raw);
        } else {
            throw EUsage("unknown option " + argument);
        }
    }
    if (!command)
        throw EUsage("no command given (road, send, download, confirm, hash or profiles)");
    options.command = *command;
    if (options.command == TCliCommand::Profiles)
        readProfilesWords(options, profilesWords);
    checkCommandOptions(options, given);
    return options;
}

std::string cliUsage() {
    return R"(usage: zentrix-cli COMMAND [options]

Commands:
  road        send one message, download the reports, find the message's report, confirm
  send        send one composed message to the Sending URL
  download    download the reports from the Receiving URL under a new session id
  confirm     confirm a download (--session ID)
  hash        the hash calculator: Base64 HMAC-SHA1 of --challenge under the password
  history     the kept exchanges: list, show ID, export ID (zentrix-cli history --help)
  profiles    list the partner profiles (--json as well)
  profiles import FILE [--replace]
              store the profile of an exported file (never its password or Authorization
              lines); --replace writes over a profile of the same name, which keeps its own
              password and Authorization lines unless the file moves it to another host
  profiles export NAME [--output FILE]
              write the profile as a file to share, without its password and Authorization
              lines (default: stdout)

Profiles:
  --profile NAME          take every default below from profile NAME instead of the values
                          the tester's Save stored; the options still override them
  --production            let send and road post to a profile marked production, or to the
                          Sending URL of one however spelled, and follow a redirect there

Configuration (defaults: what the tester's Save stored for this user, else its first-run values):
  --partner NAME          partner name
  --sending-url URL       where messages go
  --receiving-url URL     where reports are downloaded
  --confirm-url URL       where downloads are confirmed
  --msisdn NUMBER         the recipient of the message
  --suffix SUFFIX         the SMS suffix
  --headers-file FILE     extra request header lines, one a line
  --basic                 Basic authentication (the password itself) instead of the hash
  --password-env NAME     take the password from environment variable NAME (default: the
                          stored password); it is never taken from the command line

TLS (the certificate and its name are always verified):
  --ca-file PEM           trust the roots in this file as well
  --pin-sha256 HEX        accept only the server certificate with this SHA-256 fingerprint,
                          self-signed or not (repeat it to accept several)

Output:
  --json                  one JSON object per step instead of a line of text
  --curl                  after each step, the curl command that sends its request again
                          (the authentication value masked as in the log; a pinned
                          certificate pinned by its public key)
  --junit FILE            write a JUnit XML report, one test case per step
  --log FILE              the activity log (default Marendolog.txt in the working directory)
  --no-log                write no activity log
  --timeout S             how long each send and each wait for data may take, in seconds
                          (default 30)
  --max-time S            how long each request may take from connecting to its last byte,
                          in seconds (default 300); a request still running then is stopped
                          and fails like a network failure
  --count N               run the command N times in a row and print a summary

Other:
  --session ID            confirm: the session id to confirm
  --challenge TEXT        hash: the challenge (partner name:message id)
  --base64decode          hash: the challenge is Base64; hash its bytes
  --raw                   hash: write the 20 digest bytes instead of Base64
  --help, --version

Text from the gateway is written as UTF-8: each byte that is not part of a UTF-8 character is
shown as \xHH (two hex digits), and so is each byte of a control character in a line of text
or of a character XML 1.0 does not allow in the JUnit report. Long answers are cut to 200 bytes
between characters.

Each step is printed as soon as it ends, before its records go to the activity log.

Exit status:
  0  every step succeeded
  1  the gateway answered but refused, or the report was not found
  2  usage or configuration error, or the log or JUnit file cannot be opened; nothing was sent
     (also send or road to a production profile or Sending URL without --production, and stored
     settings or a stored password that cannot be read: a locked or damaged store, a key gone)
  3  network or TLS failure: no answer, an answer that broke off, --timeout or --max-time
     (3 wins when repeated runs saw both 1 and 3)
  4  the steps ran but their record could not be written (activity log or JUnit report); what
     was sent is printed, so do not simply send again
)";
}
