/*
 * Connects the command line with the stored partner profiles. defaultsKey picks the key that
 * default values are read from, checkProductionGuard stops a command that would post a message
 * under a profile marked production, and runProfiles lists, imports or exports profiles. The
 * problems found here are thrown as EProfileError, and a run that completes returns 0. The guard
 * goes through defaultsKey first, so both report a bad or unknown profile name in the same words.
 */
#include "CliProfiles.h"

#include <fstream>
#include <ostream>

#include "CliReport.h"
#include "Library/unProfiles.h"
#include "Library/unRegistry.h"

namespace {

bool postsAMessage(TCliCommand command) {
    return command == TCliCommand::Send || command == TCliCommand::Road;
}

// A name the profile does not hold reads as an empty string, so an incomplete profile can still be
// listed.
std::string storedValue(const TProfile& profile, const char* name) {
    const auto value = profile.values.find(name);
    return value == profile.values.end() ? std::string() : value->second;
}

// The names look crossed, but sending_url does belong to eReceiver: the production guard below
// names the same value as the place a message would be posted to.
std::string profileJson(const TProfile& profile) {
    return "{\"name\":" + jsonString(profile.name) +
           ",\"production\":" + (profile.production ? "true" : "false") +
           ",\"partner\":" + jsonString(storedValue(profile, "ePartnerName")) +
           ",\"sending_url\":" + jsonString(storedValue(profile, "eReceiver")) +
           ",\"receiving_url\":" + jsonString(storedValue(profile, "eSender")) +
           ",\"confirm_url\":" + jsonString(storedValue(profile, "eConfirm")) + "}";
}

// Text lines go out as each profile is loaded, while JSON is gathered and written as one array at
// the end, so an exception halfway leaves no broken JSON. With no profiles, text mode prints
// nothing and JSON mode prints [].
int listAll(const TCliOptions& options, std::ostream& out) {
    std::string json;
    for (const std::string& name : listProfiles()) {
        const TProfile profile = loadProfile(name);
        if (options.json) {
            if (!json.empty())
                json += ',';
            json += profileJson(profile);
            continue;
        }
        out << profile.name << "\t" << storedValue(profile, "eReceiver")
            << (profile.production ? "\tproduction" : "") << "\n";
    }
    if (options.json)
        out << "[" << json << "]\n";
    return 0;
}

int importFile(const TCliOptions& options, std::ostream& out, std::ostream& err) {
    const TParsedProfile parsed = readProfileFile(options.profilesArgument);
    const std::string& name = parsed.profile.name;
    // Checked before importProfile so that the user learns about --replace and the stored profile
    // is left as it was.
    if (!options.replace && profileExists(name))
        throw EProfileError("there is a profile named '" + name +
                            "' already; --replace writes the file's values over it (its password stays)");
    importProfile(parsed.profile, options.replace);
    // The note goes to err, which keeps out to the result line, and a skipped password does not
    // change the exit code.
    if (parsed.passwordSkipped)
        err << "zentrix-cli: the file holds a password; it was not read (the tester's Save stores one)\n";
    out << "imported profile '" << name << "'" << (parsed.profile.production ? " (production)" : "") << "\n";
    return 0;
}

int exportOne(const TCliOptions& options, std::ostream& out) {
    if (!profileExists(options.profilesArgument))
        throw EProfileError("there is no profile named '" + options.profilesArgument +
                            "' (zentrix-cli profiles lists them)");
    // Built before the output file is opened, because opening with trunc empties it: if loading
    // fails, an existing file keeps its contents.
    const std::string ini = profileToIni(loadProfile(options.profilesArgument));
    if (!options.outputFile) {
        out << ini << std::flush;
        return 0;
    }
    // Binary mode keeps the line ends of ini as they are on platforms that would translate them.
    std::ofstream file(*options.outputFile, std::ios::binary | std::ios::trunc);
    file << ini;
    // Closing first writes out the buffer, so the single test below covers a failed open, write or
    // close.
    file.close();
    if (!file)
        throw EProfileError("cannot write " + *options.outputFile);
    return 0;
}

} // namespace

std::string defaultsKey(const TCliOptions& options) {
    if (!options.profile)
        return SettingsKeyPath;
    // The name is examined before it is used for a lookup; an empty problem text means that it is
    // acceptable.
    if (const std::string problem = profileNameProblem(*options.profile); !problem.empty())
        throw EProfileError("--profile: " + problem);
    if (!profileExists(*options.profile))
        throw EProfileError("there is no profile named '" + *options.profile +
                            "' (zentrix-cli profiles lists them)");
    return profileKey(*options.profile);
}

void checkProductionGuard(const TCliOptions& options) {
    if (!options.profile || options.production || !postsAMessage(options.command))
        return;
    (void)defaultsKey(options);
    // defaultsKey was called just for its exceptions, so a wrong name has been reported before
    // this load.
    const TProfile profile = loadProfile(*options.profile);
    if (!profile.production)
        return;
    throw EProfileError("profile '" + profile.name + "' is marked production: " +
                        (options.command == TCliCommand::Road ? "road" : "send") +
                        " would post a real, possibly charged message to " +
                        storedValue(profile, "eReceiver") + ". Add --production to send it anyway");
}

int runProfiles(const TCliOptions& options, std::ostream& out, std::ostream& err) {
    switch (options.profilesAction) {
    case TProfilesAction::Import:
        return importFile(options, out, err);
    case TProfilesAction::Export:
        return exportOne(options, out);
    default:
        return listAll(options, out);
    }
}
