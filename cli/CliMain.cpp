#include "CliMain.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>

#include <fcntl.h>

#include "CliHistory.h"
#include "CliOptions.h"
#include "CliProfiles.h"
#include "CliReport.h"
#include "CliSteps.h"
#include "CliSuite.h"
#include "Components/Coders/coders.h"
#include "Library/unErrors.h"
#include "Library/unLog.h"
#include "Library/unMessage.h"
#include "Library/unRegistry.h"
#include "Library/unStrings.h"
#include "Platform/fileio.h"
#include "Platform/uniquefd.h"
#include "Platform/wininet.h"
#include "zentrix_version.h"

#ifndef ZENTRIX_VERSION
#define ZENTRIX_VERSION "unknown"
#endif

namespace {

// The tester's first-run values, for what was never saved.
const std::string defaultPartner = "VantrySMS_01";
const std::string defaultGateway = "https://127.0.0.1:8888/premiumsms/";
const std::string defaultSuffix = "112233";
const std::string defaultRecipient = "+42012345789";

std::string readTextFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw EUsage("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string optionOrStored(const std::optional<std::string>& option, const std::string& key,
                           const std::string& name, const std::string& default_) {
    return option ? *option : vtLoadFromreg(key, name, default_);
}

} // namespace

std::string password(const TCliOptions& options) {
    if (!options.passwordEnv)
        return vtLoadProtectedFromreg(defaultsKey(options), "ePartnerKey", "");
    const char* value = std::getenv(options.passwordEnv->c_str());
    if (value == nullptr)
        throw EUsage("the environment variable " + *options.passwordEnv + " (--password-env) is not set");
    return value;
}

TGatewaySettings gatewaySettings(const TCliOptions& options) {
    const std::string key = defaultsKey(options);
    TGatewaySettings settings;
    settings.fields.partnerName = optionOrStored(options.partner, key, "ePartnerName", defaultPartner);
    settings.fields.partnerKey = password(options);
    settings.fields.suffix = optionOrStored(options.suffix, key, "eSuffix", defaultSuffix);
    settings.fields.phoneTo = optionOrStored(options.msisdn, key, "ePhoneTo", defaultRecipient);
    settings.fields.hash = !options.basic;
    settings.sendingUrl = optionOrStored(options.sendingUrl, key, "eReceiver", defaultGateway + "receiver");
    settings.receivingUrl = optionOrStored(options.receivingUrl, key, "eSender", defaultGateway + "sender");
    settings.confirmUrl = optionOrStored(options.confirmUrl, key, "eConfirm", defaultGateway + "confirm");
    // Header lines as the tester saved them; with none saved, none (the URL's host is the Host).
    settings.headers =
        options.headersFile ? readTextFile(*options.headersFile) : vtLoadFromreg(key, "mHeaders", "");
    settings.timeoutSeconds = options.timeoutSeconds;
    settings.maxTimeSeconds = options.maxTimeSeconds;
    settings.logFile = options.logFile;
    settings.pinnedCertificates = options.pinnedFingerprints;
    settings.curlCommands = options.curl;
    settings.mayPostToProduction = options.production;
    return settings;
}

void trustAsAsked(const TCliOptions& options) {
    for (const std::string& file : options.caFiles)
        if (!InternetAddTrustedRootsFile(file))
            throw EUsage("cannot use --ca-file " + InternetLastFileProblem());
}

namespace {

int runHash(const TCliOptions& options, std::ostream& out) {
    const std::string data = options.base64decode ? DecodeBase64(options.challenge) : options.challenge;
    const std::string value = hmac_sha2(password(options), data);
    if (options.raw)
        out << DecodeBase64(value);
    else
        out << value << "\n";
    return 0;
}

void runOnce(const TCliOptions& options, const TGatewaySettings& settings, const TStepReport& onStep) {
    switch (options.command) {
    case TCliCommand::Road:
        runRoad(settings, onStep);
        break;
    case TCliCommand::Send:
        sendMessage(settings, onStep);
        break;
    case TCliCommand::Download:
        downloadReports(settings, onStep);
        break;
    default:
        confirmDownload(settings, *options.session, onStep);
        break;
    }
}

std::string commandName(TCliCommand command) {
    switch (command) {
    case TCliCommand::Road:
        return "road";
    case TCliCommand::Send:
        return "send";
    case TCliCommand::Download:
        return "download";
    default:
        return "confirm";
    }
}

// The JUnit report's file, opened (and created) before anything is sent, so that a path that
// cannot be written costs no message; written once at the end.
class TJunitFile final {
public:
    explicit TJunitFile(std::string path)
        : Path(std::move(path)), Fd(::open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)) {
        if (!Fd)
            throw EUsage("cannot open the JUnit report " + Path + ": " + std::strerror(errno));
    }

    /// Writes the report; the reason when it could not be written whole.
    [[nodiscard]] std::optional<std::string> write(const std::string& xml) {
        if (writeAll(Fd.get(), xml) && ::close(Fd.release()) == 0)
            return std::nullopt;
        const int error = errno;
        return "cannot write the JUnit report " + Path + ": " + std::strerror(error) + " (errno " +
               std::to_string(error) + ")";
    }

private:
    std::string Path;
    UniqueFd Fd;
};

bool anyStepRan(const std::vector<TRound>& rounds) {
    return std::any_of(rounds.begin(), rounds.end(), [](const TRound& round) {
        return std::any_of(round.begin(), round.end(),
                           [](const TStepResult& step) { return step.outcome != TOutcome::Skipped; });
    });
}

// Exit status 4: the requests went out, their record did not. What was sent is told, so that
// nobody sends a message twice in the belief that it never went.
int unrecorded(std::ostream& err, const std::string& why, const std::vector<TRound>& rounds) {
    err << "zentrix-cli: the steps ran but their record could not be written: " << why << "\n"
        << "zentrix-cli: what was sent:\n";
    for (const TRound& round : rounds)
        for (const TStepResult& step : round)
            if (step.outcome != TOutcome::Skipped)
                err << "  " << stepLine(step) << "\n";
    err << std::flush;
    return 4;
}

// A port that is no number raises in the client; told before anything is sent instead.
void checkPort(const std::string& option, const std::string& url) {
    std::string host;
    std::string port;
    std::string object;
    vtUrlSplitter(url, host, port, object);
    const std::string digits = port.starts_with('+') ? port.substr(1) : port;
    int64_t number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
        throw EUsage("the port '" + port + "' of " + maskedAddress(url) + " (" + option +
                     " or the stored address) is not a number");
}

// The addresses the command uses, checked before the first request: a bad one would otherwise
// stop a road halfway, after its message went out.
void checkAddresses(const TCliOptions& options, const TGatewaySettings& settings) {
    const bool road = options.command == TCliCommand::Road;
    if (road || options.command == TCliCommand::Send)
        checkPort("--sending-url", settings.sendingUrl);
    if (road || options.command == TCliCommand::Download)
        checkPort("--receiving-url", settings.receivingUrl);
    if (road || options.command == TCliCommand::Confirm)
        checkPort("--confirm-url", settings.confirmUrl);
}

int runGatewayCommand(const TCliOptions& options, std::ostream& out, std::ostream& err) {
    const TGatewaySettings settings = gatewaySettings(options);
    checkProductionGuard(options, settings.sendingUrl);
    trustAsAsked(options);
    checkAddresses(options, settings);
    // Where the records go is checked before the first request: a bad path costs nothing sent.
    if (settings.logFile)
        openLogFile(*settings.logFile);
    std::optional<TJunitFile> junit;
    if (options.junitFile)
        junit.emplace(*options.junitFile);

    std::vector<TRound> rounds;
    rounds.reserve(static_cast<size_t>(std::max<int32_t>(options.count, 0)));
    const auto report = [&](const TStepResult& step) {
        out << (options.json ? stepJson(step) : stepLine(step)) << "\n";
        if (!options.json && !step.curl.empty())
            out << step.curl << "\n";
        out << std::flush;
        rounds.back().push_back(step);
    };
    std::optional<std::string> unwritten;
    try {
        for (int32_t i = 0; i < options.count; ++i) {
            rounds.emplace_back();
            runOnce(options, settings, report);
        }
    } catch (const EInOutError& error) {
        if (!anyStepRan(rounds))
            throw; // nothing went out: a configuration error like any other
        unwritten = error.what();
    }
    if (options.count > 1 && !unwritten) {
        const TSummary summary = summarize(rounds);
        out << (options.json ? summaryJson(summary) + "\n" : summaryText(summary)) << std::flush;
    }
    if (junit)
        if (std::optional<std::string> failed = junit->write(junitXml(commandName(options.command), rounds));
            failed && !unwritten)
            unwritten = failed;
    if (unwritten)
        return unrecorded(err, *unwritten, rounds);
    return exitCodeOf(rounds);
}

} // namespace

int runCli(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
    // The history reads what was kept and sends nothing: it has options of its own.
    if (!arguments.empty() && arguments[0] == "history")
        return runHistoryCommand({arguments.begin() + 1, arguments.end()}, out, err);
    try {
        const TCliOptions options = parseCliOptions(arguments);
        switch (options.command) {
        case TCliCommand::Help:
            out << cliUsage();
            return 0;
        case TCliCommand::Version:
            out << "zentrix-cli " << zentrix::VersionText << "\n";
            return 0;
        case TCliCommand::Hash:
            return runHash(options, out);
        case TCliCommand::Profiles:
            return runProfiles(options, out, err);
        case TCliCommand::Suite:
            return runSuiteCommand(options, out, err);
        default:
            return runGatewayCommand(options, out, err);
        }
    } catch (const EUsage& error) {
        err << "zentrix-cli: " << error.what() << "\nTry 'zentrix-cli --help'.\n";
    } catch (const EInOutError& error) {
        // The log could not be written; like the window, nothing more is sent.
        err << "zentrix-cli: " << error.what() << " (--log FILE moves the activity log, --no-log skips it)\n";
    } catch (const std::exception& error) {
        // A settings value of the wrong type, an address whose port is no number, ...
        err << "zentrix-cli: " << error.what() << "\n";
    }
    return 2;
}
