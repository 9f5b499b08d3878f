#pragma once

#include <array>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// Partner profiles: named sets of the nine configuration values (a staging gateway, a
// production one), kept as keys below the settings key with the same value names. The
// settings key itself is never touched here: it holds what the window last saved.

/// The key that holds the nine configuration values the window saves.
inline const std::string SettingsKeyPath = "HKEY_CURRENT_USER\\Software\\Vantry\\MarendoTester";

struct TSettingsValue {
    const char* name;   ///< the value name, which is the name of the window's control
    bool secret;        ///< stored protected, never exported
    const char* iniKey; ///< its key in an exported profile; empty for the password
};

/// The nine values in the order they are saved and loaded.
extern const std::array<TSettingsValue, 9> SettingsValues;

/// Texts keyed by value name ("ePartnerName", ...).
using TSettingsTexts = std::map<std::string, std::string>;

struct TProfile {
    std::string name;
    TSettingsTexts values; ///< what is stored; a value never stored is absent
    bool production = false;
};

/// A profile that cannot be had as asked: a bad name, a missing profile, a file that is no profile.
class EProfileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The key of profile `name`.
[[nodiscard]] std::string profileKey(const std::string& name);

/// Why `name` cannot name a profile (empty, a "\", a control character), or empty when it can.
[[nodiscard]] std::string profileNameProblem(const std::string& name);

/// The stored profiles' names, in name order. Throws ERegistryUnreadable.
[[nodiscard]] std::vector<std::string> listProfiles();

/// True when a profile of that name (ASCII case ignored) is stored.
[[nodiscard]] bool profileExists(const std::string& name);

/// The stored profile, its password unprotected (empty when it cannot be). Throws
/// EProfileError when there is no such profile, ERegistryException as the loads do.
[[nodiscard]] TProfile loadProfile(const std::string& name);

/// Writes the given values of profile `name` (the password protected), creating it. Every
/// value is tried; throws ERegistryException naming each one that could not be written.
void saveProfileValues(const std::string& name, const TSettingsTexts& values);

/// Marks the profile as production or not. Throws EProfileError when it is not there.
void setProfileProduction(const std::string& name, bool production);

/// Throws EProfileError for a bad new name or one that is taken, ERegistryException when the
/// store fails.
void renameProfile(const std::string& from, const std::string& to);

void deleteProfile(const std::string& name);

/// True when the header lines (CR LF or LF between them) hold a credential header line.
[[nodiscard]] bool holdsCredentialHeaders(const std::string& headerLines);

/// The header lines without their credential lines, each ended by CR LF.
[[nodiscard]] std::string withoutCredentialHeaders(const std::string& headerLines);

/// The profile as a small INI file, without the password and without credential header lines:
/// `[profile]` with `name`, `partner`, `sending-url`, `receiving-url`, `confirm-url`,
/// `phone-number`, `suffix`, `send-to`, `headers` and `production`. A "\" is written "\\" and
/// each line break "\n".
[[nodiscard]] std::string profileToIni(const TProfile& profile);

struct TParsedProfile {
    TProfile profile;                      ///< without a password or credential header lines
    bool passwordSkipped = false;          ///< the file held a password, which was not read
    bool credentialHeadersSkipped = false; ///< the file held credential header lines, not read
};

/// Reads an exported profile. Keys are read in any case; a key given twice in the [profile]
/// section, or one not known there, refuses the file. Throws EProfileError saying what is wrong
/// with the text, and on which line.
[[nodiscard]] TParsedProfile profileFromIni(const std::string& text);

/// Reads and parses a profile file. Throws EProfileError naming the file.
[[nodiscard]] TParsedProfile readProfileFile(const std::string& path);

/// What importing `profile` would do to the secrets of the stored profile of its name: its
/// password and its credential header lines.
struct TImportEffect {
    bool replaces = false;      ///< a profile of that name is stored
    bool storedSecrets = false; ///< it holds a password or credential header lines
    /// "sending-url: old -> new" for each of the three addresses whose host the file changes.
    std::vector<std::string> movedHosts;

    /// The stored secrets would go to hosts they were not given for.
    [[nodiscard]] bool secretsAtRisk() const { return storedSecrets && !movedHosts.empty(); }
};

/// What importProfile would do with `profile`. Throws ERegistryException as the loads do.
[[nodiscard]] TImportEffect importEffect(const TProfile& profile);

/// Stores an imported profile: its values and mark, over an existing one only with `replace`.
/// Secrets are never imported: an existing profile keeps its own password and credential
/// header lines, unless the file changes the host of one of its addresses; then they are
/// cleared, or kept only with `keepSecretsOnNewHosts`. Returns the effect it had (as
/// importEffect). Throws EProfileError when the profile exists and `replace` is false.
TImportEffect importProfile(const TProfile& profile, bool replace, bool keepSecretsOnNewHosts = false);

/// True when `url` goes to `endpoint`: the same address once both are normalised
/// (normalizedAddress), the case of the path, a final "/" and the query aside. False for an
/// empty endpoint.
[[nodiscard]] bool addressesEndpoint(const std::string& url, const std::string& endpoint);

/// The name of a stored production profile whose Sending URL `url` goes to; none when there is
/// none or the profiles cannot be read.
[[nodiscard]] std::optional<std::string> productionProfileFor(const std::string& url);
