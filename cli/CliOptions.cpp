/*
 * Turns the words after the program name into one TCliOptions, or throws EUsage, which runCli
 * reports with exit code 2. parseCliOptions walks the arguments once, storing each option's value
 * and noting its name, and sets aside the words that follow "profiles" or "suite". Once the walk
 * is over those words choose the action, and only then do the checks decide whether each noted
 * option fits the command, so options may stand before or after the command word. Apart from the
 * usage text, the rest are helpers of that walk; nothing here opens a file or sends a request.
 */
#include "CliOptions.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <functional>
#include <limits>
#include <map>

namespace {

// Reads the whole text as a decimal number between low and high, both included. from_chars skips
// no blanks and takes no plus sign, so " 5" and "+5" are refused, while "-5" parses and then fails
// the range check wherever low is 0 or more.
int32_t wholeNumberIn(const std::string& option, const std::string& text, int32_t low, int32_t high) {
    int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end test refuses trailing characters: "30s" parses as 30 but stops at the "s". A number
    // too big for int32_t comes back as an error, so it never wraps into the range.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < low ||
        value > high)
        throw EUsage(option + " wants a whole number from " + std::to_string(low) + " to " +
                     std::to_string(high) + ", not '" + text + "'");
    return value;
}

// The command words parseCliOptions accepts. "history" is not among them because runCli takes it
// first, and only as the first argument; `--json history` therefore ends here as an unknown
// command. The map is built on the first call and shared by later ones.
const std::map<std::string, TCliCommand>& commands() {
    static const std::map<std::string, TCliCommand> names = {
        {"road", TCliCommand::Road},       {"send", TCliCommand::Send}, {"download", TCliCommand::Download},
        {"confirm", TCliCommand::Confirm}, {"hash", TCliCommand::Hash}, {"profiles", TCliCommand::Profiles},
        {"suite", TCliCommand::Suite},     {"help", TCliCommand::Help}, {"version", TCliCommand::Version},
    };
    return names;
}

// Tells the commands that runGatewayCommand runs from the rest. A suite run is not counted
// although it takes many of the same options; checkCommandOptions makes that exception through
// runsSuites.
bool talksToTheGateway(TCliCommand command) {
    return command == TCliCommand::Road || command == TCliCommand::Send || command == TCliCommand::Download ||
           command == TCliCommand::Confirm;
}

// True for `suite run` and `suite challenge`, the two actions that share the road's options. It
// reads suiteAction, so for a suite the answer holds only after readSuiteWords has run.
bool runsSuites(const TCliOptions& options) {
    return options.command == TCliCommand::Suite &&
           (options.suiteAction == TSuiteAction::Run || options.suiteAction == TSuiteAction::Challenge);
}

// The options of suite run, and the road's options that a suite run takes or refuses.
void checkSuiteOptions(const TCliOptions& options, const std::vector<std::string>& given) {
    // Asks whether the option was typed, not what it holds: a value equal to its default looks the
    // same in options as one never given, but must still be refused with the wrong command.
    const auto was = [&](const std::string& name) {
        return std::find(given.begin(), given.end(), name) != given.end();
    };
    // Every command passes through here, not just suite, so this branch is what refuses `road
    // --bail` as well as `suite lint --bail`. Returning afterwards keeps the checks below to run
    // and challenge.
    if (!runsSuites(options)) {
        for (const char* name : {"--tag", "--data", "--bail", "--dry-run", "--shard", "--jobs", "--tap",
                                 "--html", "--lock-wait"})
            if (was(name))
                throw EUsage(std::string(name) + " belongs to suite run");
        return;
    }
    // checkCommandOptions lets a suite run take all of the road's options at once; these two are
    // taken back here.
    for (const char* name : {"--count", "--curl"})
        if (was(name))
            throw EUsage(std::string(name) + " belongs to road, send, download and confirm");
    // Of the options listed for suite run above, this leaves a challenge --tag, --data and
    // --lock-wait.
    if (options.suiteAction == TSuiteAction::Challenge)
        for (const char* name :
             {"--bail", "--dry-run", "--shard", "--jobs", "--tap", "--html", "--production"})
            if (was(name))
                throw EUsage(std::string(name) + " belongs to suite run");
    // A mix of JSON lines and TAP lines on one stream could be read by neither kind of parser.
    if (options.json && options.tap)
        throw EUsage("--json and --tap both write to standard output: choose one");
}

// "I/N" of --shard: shard I of N, I from 1.
void readShard(TCliOptions& options, const std::string& text) {
    // Splits at the first slash. In "1/2/3" the rest is "2/3", which wholeNumberIn then refuses,
    // so a second slash needs no check of its own.
    const size_t slash = text.find('/');
    if (slash == std::string::npos)
        throw EUsage("--shard wants I/N (shard I of N, I from 1), not '" + text + "'");
    options.shardCount = wholeNumberIn("--shard's N", text.substr(slash + 1), 1, 1000000);
    options.shardIndex = wholeNumberIn("--shard's I", text.substr(0, slash), 1, options.shardCount);
}

// The words after "suite": run FILE..., lint FILE... or new.
void readSuiteWords(TCliOptions& options, const std::vector<std::string>& words) {
    if (words.empty())
        throw EUsage("suite wants run FILE..., lint FILE... or new");
    // The word after "suite" picks the action and the rest are file names in the order typed.
    // Options were already taken out by the walk, so `suite run a --bail b` yields the files a and
    // b.
    if (words[0] == "run" || words[0] == "lint") {
        options.suiteAction = words[0] == "run" ? TSuiteAction::Run : TSuiteAction::Lint;
        options.suiteFiles.assign(words.begin() + 1, words.end());
        if (options.suiteFiles.empty())
            throw EUsage("suite " + words[0] + " wants one suite file or more");
        return;
    }
    if (words[0] == "challenge") {
        options.suiteAction = TSuiteAction::Challenge;
        options.suiteFiles.assign(words.begin() + 1, words.end());
        // Exactly one file: none and two are both refused, unlike run and lint, which take one or
        // more.
        if (options.suiteFiles.size() != 1)
            throw EUsage("suite challenge wants one suite file");
        return;
    }
    if (words[0] == "check") {
        options.suiteAction = TSuiteAction::Check;
        options.suiteFiles.assign(words.begin() + 1, words.end());
        if (options.suiteFiles.size() != 1)
            throw EUsage("suite check wants one suite file (and --run ID)");
        return;
    }
    // A file name is refused rather than ignored, since `suite new my.file` reads as if it named
    // the file to write.
    if (words[0] == "new") {
        if (words.size() != 1)
            throw EUsage("suite new takes no file name (--output FILE writes the suite to a file)");
        options.suiteAction = TSuiteAction::New;
        return;
    }
    // Reached by a misspelled or absent action, as in `suite my.file`, where the file name stands
    // in the action's place.
    throw EUsage("suite knows run FILE..., lint FILE..., check FILE, challenge FILE and new, not '" +
                 words[0] + "'");
}

// Options that belong to one command only, checked once the command is known.
void checkCommandOptions(const TCliOptions& options, const std::vector<std::string>& given) {
    // Looks among the names as typed, without their "=value" part. The value of another option is
    // not in the list, so `--partner --count` does not count as giving --count.
    const auto was = [&](const std::string& name) {
        return std::find(given.begin(), given.end(), name) != given.end();
    };
    // These two checks together tie the session to one command: confirm has it, no other does.
    // runOnce relies on that when it dereferences options.session for confirm without testing it.
    if (options.command == TCliCommand::Confirm && !options.session)
        throw EUsage("confirm needs --session ID (the session id of a download)");
    if (options.command != TCliCommand::Confirm && options.session)
        throw EUsage("--session belongs to confirm");
    if (options.command != TCliCommand::Hash)
        for (const char* name : {"--challenge", "--base64decode", "--raw"})
            if (was(name))
                throw EUsage(std::string(name) + " belongs to hash");
    // Listing is the one profiles action that may take --json, so `profiles --json` passes the
    // loop below while `profiles export NAME --json` is refused.
    const bool listing =
        options.command == TCliCommand::Profiles && options.profilesAction == TProfilesAction::List;
    const bool suiteRun = runsSuites(options);
    // Refuses these options where they would have no effect, as in `hash --timeout 5`. Suite runs
    // are let through whole, and checkSuiteOptions narrows their set afterwards; an option added
    // to this list needs a decision there too.
    if (!talksToTheGateway(options.command))
        for (const char* name : {"--count", "--json", "--junit", "--timeout", "--max-time", "--ca-file",
                                 "--pin-sha256", "--curl"})
            if (was(name) && !(listing && std::string(name) == "--json") && !suiteRun)
                throw EUsage(std::string(name) + " belongs to road, send, download and confirm");
    if (!talksToTheGateway(options.command) && !suiteRun && was("--production"))
        throw EUsage("--production belongs to road, send and suite run");
    // Called for every command, since it also refuses the suite options given to the others.
    checkSuiteOptions(options, given);
    // `suite check` and --run need each other, so the two checks that follow look both ways: --run
    // anywhere else is refused, and so is a check without it.
    const bool checking = options.command == TCliCommand::Suite && options.suiteAction == TSuiteAction::Check;
    if (was("--run") && !checking)
        throw EUsage("--run belongs to suite check");
    if (checking && !options.runEntry)
        throw EUsage("suite check needs --run ID (the history entry of the run's first exchange)");
    // The profiles command takes a profile's name as a plain word, as in `profiles export NAME`,
    // so --profile would give it a second one.
    if (options.command == TCliCommand::Profiles && was("--profile"))
        throw EUsage("--profile belongs to road, send, download, confirm and hash");
    // Two actions of two different commands write to --output, hence a test on command and action
    // together rather than on the command alone.
    if (was("--output") &&
        !(options.command == TCliCommand::Profiles && options.profilesAction == TProfilesAction::Export) &&
        !(options.command == TCliCommand::Suite && options.suiteAction == TSuiteAction::New))
        throw EUsage("--output belongs to profiles export and suite new");
    if (was("--replace") &&
        !(options.command == TCliCommand::Profiles && options.profilesAction == TProfilesAction::Import))
        throw EUsage("--replace belongs to profiles import");
}

// The words after "profiles": nothing (list), "import FILE" or "export NAME".
void readProfilesWords(TCliOptions& options, const std::vector<std::string>& words) {
    // No word at all means list, so `profiles` and `profiles list` do the same.
    if (words.empty() || (words.size() == 1 && words[0] == "list")) {
        options.profilesAction = TProfilesAction::List;
        return;
    }
    if (words[0] == "import" || words[0] == "export") {
        const bool import = words[0] == "import";
        // Counts the action word too: 2 means the action and exactly one argument, so a missing
        // name and an extra one both fail here.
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

// Accepts 64 hex digits in either case, with colons anywhere or nowhere. It only judges the text:
// parseCliOptions keeps the fingerprint as typed, colons included, so whoever compares it later
// must allow for them.
bool isSha256Fingerprint(const std::string& text) {
    size_t digits = 0;
    for (const char c : text) {
        if (c == ':')
            continue;
        // The cast is needed because isxdigit is undefined for a negative value, which a byte
        // above 127 becomes where char is signed.
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
        ++digits;
    }
    // A SHA-256 digest has 32 bytes, two hex digits each. Counting digits instead of text length
    // lets "AB:CD:..." with its 31 colons, 95 characters in all, pass like the plain 64. An empty
    // text has 0 digits and fails.
    return digits == 64;
}

// Throws EUsage at the first thing it cannot accept, going left to right, so options is handed out
// complete or not at all. A single-valued option given twice keeps its last value; --ca-file,
// --pin-sha256 and --tag collect theirs.
TCliOptions parseCliOptions(const std::vector<std::string>& arguments) {
    TCliOptions options;
    std::optional<TCliCommand> command;
    // Every argument's name in the order met, without its value, for the checks that need to know
    // what was typed.
    std::vector<std::string> given;
    std::vector<std::string> profilesWords;
    std::vector<std::string> suiteWords;
    for (size_t i = 0; i < arguments.size(); ++i) {
        std::string argument = arguments[i];
        std::optional<std::string> inlineValue;
        if (const size_t equals = argument.find('=');
            argument.starts_with("--") && equals != std::string::npos) {
            inlineValue = argument.substr(equals + 1);
            argument.resize(equals);
        }
        // Gives the option's value, from after the "=" or from the next argument. Taking the next
        // one advances the loop's own index, so that the walk does not read the value again as an
        // option or command. Call it once per option: a second call could swallow another
        // argument. "--name=" gives an empty value, not a missing one.
        const auto value = [&]() -> std::string {
            if (inlineValue)
                return *inlineValue;
            if (i + 1 >= arguments.size())
                throw EUsage(argument + " wants a value");
            return arguments[++i];
        };
        // Sets a switch, and refuses "--json=no", which would otherwise turn on what the user
        // meant to turn off.
        const auto flag = [&](bool& target) {
            if (inlineValue)
                throw EUsage(argument + " takes no value");
            target = true;
        };
        given.push_back(argument);

        // Once profiles or suite is the command, plain words belong to it and are no longer looked
        // up as commands, so `suite run hash` takes "hash" as a file. This branch and the next
        // must stay ahead of the lookup.
        if (!argument.starts_with("-") && command == TCliCommand::Profiles) {
            profilesWords.push_back(argument);
        } else if (!argument.starts_with("-") && command == TCliCommand::Suite) {
            suiteWords.push_back(argument);
        } else if (!argument.starts_with("-")) {
            const auto found = commands().find(argument);
            if (found == commands().end())
                throw EUsage("unknown command '" + argument + "'");
            // Also refuses the same command twice, as in `send send`.
            if (command)
                throw EUsage("one command at a time ('" + argument + "' after another)");
            command = found->second;
        } else if (argument == "--help" || argument == "-h") {
            // Returns at once with fresh options, dropping what was read before and skipping the
            // later checks. A mistake further right goes unreported, but one further left has
            // already thrown. The word `help` differs: it is an ordinary command and goes through
            // checkCommandOptions.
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
            // The "=value" part was split off above, so `--password=...` lands here as well, and
            // the message does not repeat what was typed.
            throw EUsage("the password is never taken from the command line (other users can read it): "
                         "put it into an environment variable and name that with --password-env NAME");
        } else if (argument == "--ca-file") {
            options.caFiles.push_back(value());
        } else if (argument == "--pin-sha256") {
            options.pinnedFingerprints.push_back(value());
            // Checked while parsing, so a mistyped fingerprint ends the command before anything is
            // sent.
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
            // A throwaway target: flag is called only to refuse "--no-log=...".
            bool noLog = false;
            flag(noLog);
            // Clears the name, and runGatewayCommand then opens no log. Whichever of --log and
            // --no-log comes last wins: `--no-log --log a` writes to a, the other order writes
            // nothing.
            options.logFile.reset();
        } else if (argument == "--count") {
            // The lower limit of 1 means runGatewayCommand goes through its loop at least once.
            options.count = wholeNumberIn(argument, value(), 1, 1000000);
        } else if (argument == "--session") {
            options.session = value();
        } else if (argument == "--challenge") {
            options.challenge = value();
        } else if (argument == "--base64decode") {
            flag(options.base64decode);
        } else if (argument == "--raw") {
            flag(options.raw);
        } else if (argument == "--tag") {
            options.tags.push_back(value());
        } else if (argument == "--data") {
            options.dataFile = value();
        } else if (argument == "--bail") {
            flag(options.bail);
        } else if (argument == "--dry-run") {
            flag(options.dryRun);
        } else if (argument == "--shard") {
            readShard(options, value());
        } else if (argument == "--jobs") {
            options.jobs = wholeNumberIn(argument, value(), 1, 64);
        } else if (argument == "--tap") {
            flag(options.tap);
        } else if (argument == "--html") {
            options.htmlFile = value();
        } else if (argument == "--run") {
            options.runEntry = wholeNumberIn(argument, value(), 1, std::numeric_limits<int32_t>::max());
        } else if (argument == "--lock-wait") {
            // Here 0 is allowed, unlike the time limits above, which start at 1.
            options.lockWaitSeconds = wholeNumberIn(argument, value(), 0, 86400);
        } else {
            throw EUsage("unknown option " + argument);
        }
    }
    // Tested after the whole walk, because the command may be the last argument.
    if (!command)
        throw EUsage("no command given (road, send, download, confirm, hash, profiles or suite)");
    options.command = *command;
    // The actions must be read before checkCommandOptions, which decides by profilesAction and
    // suiteAction which options are allowed.
    if (options.command == TCliCommand::Profiles)
        readProfilesWords(options, profilesWords);
    if (options.command == TCliCommand::Suite)
        readSuiteWords(options, suiteWords);
    checkCommandOptions(options, given);
    return options;
}

// Fixed text, with nothing taken from the parser: an option, limit or default changed in the code
// has to be changed here by hand. It ends in a newline because runCli prints it without adding
// one.
std::string cliUsage() {
    // A raw string: line breaks and backslashes such as \xHH print as written. A closing
    // parenthesis directly followed by a double quote would end it early, so the text must not
    // contain that pair.
    return R"(usage: zentrix-cli COMMAND [options]

Commands:
  road        send one message, download the reports, find the message's report, confirm
  send        send one composed message to the Sending URL
  download    download the reports from the Receiving URL under a new session id
  confirm     confirm a download (--session ID)
  hash        the hash calculator: Base64 HMAC-SHA1 of --challenge under the password
  history     the kept exchanges: list, show ID, export ID, save-suite ID... (zentrix-cli history --help)
  suite run FILE..., suite lint FILE..., suite check FILE --run ID, suite new
              run or check acceptance suites (see Suites below)
  suite challenge FILE
              run the suite against a simulator of its own, once as it stands and once for
              each fault the simulator plays, and say which fault no expectation caught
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

Suites (suite run):
  --tag T                 run only the suites tagged T (repeat it for any of several)
  --data FILE             rows from this CSV file instead of the suites' own data
  --bail                  stop at the first step that does not hold (teardowns still run)
  --dry-run               print every request a run would send, masked; send nothing
  --shard I/N             run only shard I of N: suites and rows dealt out in turn, the same
                          way in every job
  --jobs N                run up to N suites at once (default 1); a mailbox serves one at a time
  --lock-wait S           wait up to S seconds for a mailbox another run holds (default 300)
  --json                  one JSON object per step and per suite instead of lines of text
  --tap                   TAP version 13 on standard output instead of lines of text
  --junit FILE            a JUnit XML report: one test suite per suite and row, one test case
                          per step
  --html FILE             one self-contained HTML report
  --run ID                suite check FILE: judge the expectations again by the exchanges the
                          run kept in the history from entry ID on (zentrix-cli history --suite
                          NAME lists them); nothing is sent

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

suite run: 0 every expectation held; 1 one failed; 2 usage, suite file or configuration error
(nothing sent); 3 network or TLS failure; 4 records not written; 5 an until reached its
within without its expectations holding. suite lint: 0 no problem, 2 problems found. suite check:
as suite run, a step whose exchange the run did not keep counting as failed.
)";
}
