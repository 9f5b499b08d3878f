/*
 * Carries out the profiles command, picks the key that default settings are read from, and holds
 * back posts to production profiles. runProfiles hands over to one of three actions, each of which
 * returns 0 or throws; notes about secrets that were left out go to `err`, apart from the result
 * on `out`. defaultsKey and checkProductionGuard serve the other commands and share the same name
 * and existence checks. No state is kept here: profiles are looked up again on each call.
 */
#include "CliProfiles.h"

#include <fstream>
#include <optional>
#include <ostream>
#include <vector>

#include "CliReport.h"
#include "Library/unProfiles.h"
#include "Library/unRegistry.h"

namespace {

// Looks at the command alone, so Suite counts whatever its suiteAction is. A new command that
// posts must be added here, or checkProductionGuard returns before any check.
bool postsAMessage(TCliCommand command) {
    return command == TCliCommand::Send || command == TCliCommand::Road || command == TCliCommand::Suite;
}

// A value that is not stored reads as an empty string, so callers cannot tell it from one stored
// empty.
std::string storedValue(const TProfile& profile, const char* name) {
    const auto value = profile.values.find(name);
    return value == profile.values.end() ? std::string() : value->second;
}

// Neither a password nor mHeaders is among the fields, so a JSON listing does not print them.
std::string profileJson(const TProfile& profile) {
    return "{\"name\":" + jsonString(profile.name) +
           ",\"production\":" + (profile.production ? "true" : "false") +
           ",\"partner\":" + jsonString(storedValue(profile, "ePartnerName")) +
           ",\"sending_url\":" + jsonString(storedValue(profile, "eReceiver")) +
           ",\"receiving_url\":" + jsonString(storedValue(profile, "eSender")) +
           ",\"confirm_url\":" + jsonString(storedValue(profile, "eConfirm")) + "}";
}

// Text lines are written as the profiles load, while JSON is gathered first and printed as one
// array. With no profiles the JSON form prints [] and the text form prints nothing.
int listAll(const TCliOptions& options, std::ostream& out) {
    std::string json;
    for (const std::string& name : listProfiles()) {
        const TProfile profile = loadProfile(name);
        if (options.json) {
            // Each object has at least its braces, so an empty `json` marks the first profile and
            // the comma goes only between objects.
            if (!json.empty())
                json += ',';
            json += profileJson(profile);
            continue;
        }
        // Tab-separated: name and sending URL, with a third column only for production profiles.
        out << profile.name << "\t" << storedValue(profile, "eReceiver")
            << (profile.production ? "\tproduction" : "") << "\n";
    }
    if (options.json)
        out << "[" << json << "]\n";
    return 0;
}

// {"a", "b"} gives "a, b"; an empty list gives an empty string.
std::string joined(const std::vector<std::string>& texts) {
    std::string all;
    for (const std::string& text : texts)
        all += (all.empty() ? "" : ", ") + text;
    return all;
}

int importFile(const TCliOptions& options, std::ostream& out, std::ostream& err) {
    const TParsedProfile parsed = readProfileFile(options.profilesArgument);
    const std::string& name = parsed.profile.name;
    // Tested before importProfile is called, so an import refused here leaves the stored profile
    // as it was.
    if (!options.replace && profileExists(name))
        throw EProfileError("there is a profile named '" + name +
                            "' already; --replace writes the file's values over it (its password stays "
                            "while its hosts do)");
    // The notes below depend on this call having returned; if it throws, none of them is printed.
    const TImportEffect effect = importProfile(parsed.profile, options.replace);
    if (parsed.passwordSkipped)
        err << "zentrix-cli: the file holds a password; it was not read (the tester's Save stores one)\n";
    if (parsed.credentialHeadersSkipped)
        err << "zentrix-cli: the file holds Authorization header lines; they were not read\n";
    if (effect.secretsAtRisk())
        err << "zentrix-cli: the file moves profile '" << name << "' to another host ("
            << joined(effect.movedHosts)
            << "): its stored password and Authorization header lines were not kept (the tester's Save "
               "stores them again)\n";
    out << "imported profile '" << name << "'" << (parsed.profile.production ? " (production)" : "") << "\n";
    return 0;
}

int exportOne(const TCliOptions& options, std::ostream& out, std::ostream& err) {
    if (!profileExists(options.profilesArgument))
        throw EProfileError("there is no profile named '" + options.profilesArgument +
                            "' (zentrix-cli profiles lists them)");
    const TProfile profile = loadProfile(options.profilesArgument);
    const std::string ini = profileToIni(profile);
    // Goes to `err` because `out` may be carrying the exported text itself.
    if (holdsCredentialHeaders(storedValue(profile, "mHeaders")))
        err << "zentrix-cli: the profile's Authorization header lines were left out, as its password is\n";
    if (!options.outputFile) {
        out << ini << std::flush;
        return 0;
    }
    // Binary mode writes the line ends just as profileToIni made them; trunc replaces what an
    // existing file held.
    std::ofstream file(*options.outputFile, std::ios::binary | std::ios::trunc);
    file << ini;
    // Closing writes out what is still buffered, so a write error may show only now. The test
    // after it also catches a file that could not be opened.
    file.close();
    if (!file)
        throw EProfileError("cannot write " + *options.outputFile);
    return 0;
}

} // namespace

std::string defaultsKey(const TCliOptions& options) {
    if (!options.profile)
        return SettingsKeyPath;
    // A malformed name is reported with its own message before it is looked up or turned into a
    // key.
    if (const std::string problem = profileNameProblem(*options.profile); !problem.empty())
        throw EProfileError("--profile: " + problem);
    if (!profileExists(*options.profile))
        throw EProfileError("there is no profile named '" + *options.profile +
                            "' (zentrix-cli profiles lists them)");
    return profileKey(*options.profile);
}

// Two separate tests: the mark of the profile given with --profile, then the address itself.
// Either is enough to throw, and --production skips both.
void checkProductionGuard(const TCliOptions& options, const std::string& sendingUrl) {
    if (options.production || !postsAMessage(options.command))
        return;
    // Only the three posting commands get this far, so the last branch stands for Send.
    const std::string command = options.command == TCliCommand::Road    ? "road"
                                : options.command == TCliCommand::Suite ? "the suite"
                                                                        : "send";
    // The profile's own mark counts even if `sendingUrl` was set to another address. defaultsKey
    // is called only for its exceptions, so that a bad or unknown name is reported before
    // loadProfile.
    if (options.profile) {
        (void)defaultsKey(options);
        const TProfile profile = loadProfile(*options.profile);
        if (profile.production)
            throw EProfileError("profile '" + profile.name + "' is marked production: " + command +
                                " would post a real, possibly charged message to " +
                                storedValue(profile, "eReceiver") + ". Add --production to send it anyway");
    }
    // Whatever chose the address: an option, the saved settings, another profile.
    if (const std::optional<std::string> production = productionProfileFor(sendingUrl))
        throw EProfileError("the Sending URL is that of production profile '" + *production +
                            "': " + command +
                            " would post a real, possibly charged message to it. Add --production to send "
                            "it anyway");
}

int runProfiles(const TCliOptions& options, std::ostream& out, std::ostream& err) {
    switch (options.profilesAction) {
    case TProfilesAction::Import:
        return importFile(options, out, err);
    case TProfilesAction::Export:
        return exportOne(options, out, err);
    // List lands here.
    default:
        return listAll(options, out);
    }
}
