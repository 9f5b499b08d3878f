#include "CliMain.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <ostream>

#include "CliHistory.h"
#include "CliOptions.h"
#include "CliReport.h"
#include "CliSteps.h"
#include "Components/Coders/coders.h"
#include "Library/unErrors.h"
#include "Library/unMessage.h"
#include "Library/unRegistry.h"
#include "Platform/wininet.h"
#include "zentrix_version.h"

#ifndef ZENTRIX_VERSION
#define ZENTRIX_VERSION "unknown"
#endif

namespace {

// The key where the tester's Save keeps its configuration.
const std::string regroot = "HKEY_CURRENT_USER\\Software\\Vantry\\MarendoTester";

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

std::string optionOrStored(const std::optional<std::string>& option, const std::string& name,
                           const std::string& default_) {
    return option ? *option : vtLoadFromreg(regroot, name, default_);
}

std::string password(const TCliOptions& options) {
    if (!options.passwordEnv)
        return vtLoadProtectedFromreg(regroot, "ePartnerKey", "");
    const char* value = std::getenv(options.passwordEnv->c_str());
    if (value == nullptr)
        throw EUsage("the environment variable " + *options.passwordEnv + " (--password-env) is not set");
    return value;
}

TGatewaySettings gatewaySettings(const TCliOptions& options) {
    TGatewaySettings settings;
    settings.fields.partnerName = optionOrStored(options.partner, "ePartnerName", defaultPartner);
    settings.fields.partnerKey = password(options);
    settings.fields.suffix = optionOrStored(options.suffix, "eSuffix", defaultSuffix);
    settings.fields.phoneTo = optionOrStored(options.msisdn, "ePhoneTo", defaultRecipient);
    settings.fields.hash = !options.basic;
    settings.sendingUrl = optionOrStored(options.sendingUrl, "eReceiver", defaultGateway + "receiver");
    settings.receivingUrl = optionOrStored(options.receivingUrl, "eSender", defaultGateway + "sender");
    settings.confirmUrl = optionOrStored(options.confirmUrl, "eConfirm", defaultGateway + "confirm");
    // Header lines as the tester saved them; with none saved, none (the URL's host is the Host).
    settings.headers =
        options.headersFile ? readTextFile(*options.headersFile) : vtLoadFromreg(regroot, "mHeaders", "");
    settings.timeoutSeconds = options.timeoutSeconds;
    settings.logFile = options.logFile;
    settings.pinnedCertificates = options.pinnedFingerprints;
    return settings;
}

void trustAsAsked(const TCliOptions& options) {
    for (const std::string& file : options.caFiles)
        if (!InternetAddTrustedRootsFile(file))
            throw EUsage("cannot use " + file + " as --ca-file: not readable, or no PEM certificate in it");
}

int runHash(const TCliOptions& options, std::ostream& out) {
    const std::string data = options.base64decode ? DecodeBase64(options.challenge) : options.challenge;
    const std::string value = hmac_sha2(password(options), data);
    if (options.raw)
        out << DecodeBase64(value);
    else
        out << value << "\n";
    return 0;
}

TRound runOnce(const TCliOptions& options, const TGatewaySettings& settings,
               const std::function<void(const TStepResult&)>& onStep) {
    TRound round;
    switch (options.command) {
    case TCliCommand::Road:
        return runRoad(settings, onStep);
    case TCliCommand::Send:
        round.push_back(sendMessage(settings));
        break;
    case TCliCommand::Download:
        round.push_back(downloadReports(settings));
        break;
    default:
        round.push_back(confirmDownload(settings, *options.session));
        break;
    }
    onStep(round.back());
    return round;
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

int runGatewayCommand(const TCliOptions& options, std::ostream& out) {
    const TGatewaySettings settings = gatewaySettings(options);
    trustAsAsked(options);
    const auto print = [&](const TStepResult& step) {
        out << (options.json ? stepJson(step) : stepLine(step)) << "\n" << std::flush;
    };
    std::vector<TRound> rounds;
    rounds.reserve(static_cast<size_t>(std::max<int32_t>(options.count, 0)));
    for (int32_t i = 0; i < options.count; ++i)
        rounds.push_back(runOnce(options, settings, print));
    if (options.count > 1) {
        const TSummary summary = summarize(rounds);
        out << (options.json ? summaryJson(summary) + "\n" : summaryText(summary)) << std::flush;
    }
    if (options.junitFile) {
        std::ofstream junit(*options.junitFile, std::ios::binary | std::ios::trunc);
        junit << junitXml(commandName(options.command), rounds);
        junit.close();
        if (!junit)
            throw EUsage("cannot write the JUnit report " + *options.junitFile);
    }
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
        default:
            return runGatewayCommand(options, out);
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
