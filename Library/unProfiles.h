#pragma once

#include <array>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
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

/// The profile as a small INI file, without the password: `[profile]` with `name`, `partner`,
/// `sending-url`, `receiving-url`, `confirm-url`, `phone-number`, `suffix`, `send-to`, `headers`
/// and `production`. A "\" is written "\\" and each line break "\n".
[[nodiscard]] std::string profileToIni(const TProfile& profile);

struct TParsedProfile {
    TProfile profile;     ///< without a password
    bool passwordSkipped; ///< the file held a password, which was not read
};

/// Reads an exported profile. Throws EProfileError saying what is wrong with the text.
[[nodiscard]] TParsedProfile profileFromIni(const std::string& text);

/// Reads and parses a profile file. Throws EProfileError naming the file.
[[nodiscard]] TParsedProfile readProfileFile(const std::string& path);

/// Stores an imported profile: its values and mark, over an existing one only with `replace`.
/// The password is never imported: an existing profile keeps its own. Throws EProfileError
/// when the profile exists and `replace` is false.
void importProfile(const TProfile& profile, bool replace);

/// True when `url` goes to `endpoint`: the same scheme, host, port and path (ASCII case,
/// a default port, a final "/", the query and the fragment aside). False for an empty endpoint.
[[nodiscard]] bool addressesEndpoint(const std::string& url, const std::string& endpoint);

/// The name of a stored production profile whose Sending URL `url` goes to; none when there is
/// none or the profiles cannot be read.
[[nodiscard]] std::optional<std::string> productionProfileFor(const std::string& url);
