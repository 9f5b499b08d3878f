#include "Library/unProfiles.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string_view>

#include "Library/unAddress.h"
#include "Library/unErrors.h"
#include "Library/unLines.h"
#include "Library/unRegistry.h"
#include "Library/unStrings.h"
#include "Platform/fileio.h"
#include "Platform/textblanks.h"
#include "Platform/textcase.h"

// The value names are the registry names and the last column is the file format, so changing
// either cuts off what is already stored or exported. A new entry is loaded, saved and imported
// from here, but profileToIni has its own list and needs it added there as well.
const std::array<TSettingsValue, 9> SettingsValues = {{
    {"ePartnerName", false, "partner"},
    {"ePartnerKey", true, ""},
    {"eReceiver", false, "sending-url"},
    {"eSender", false, "receiving-url"},
    {"eConfirm", false, "confirm-url"},
    {"ePhoneNumber", false, "phone-number"},
    {"eSuffix", false, "suffix"},
    {"mHeaders", false, "headers"},
    {"ePhoneTo", false, "send-to"},
}};

namespace {

// Stored as a DWORD beside the texts and not listed in SettingsValues, so each function that loads
// or stores a whole profile has to handle it separately.
const std::string ProductionValue = "Production";

// A file larger than this is no exported profile.
constexpr size_t MaxProfileFileBytes = size_t{1024} * 1024;

std::string profilesKey() {
    return SettingsKeyPath + "\\Profiles";
}

void requireValidName(const std::string& name) {
    if (const std::string problem = profileNameProblem(name); !problem.empty())
        throw EProfileError(problem);
}

// The name is checked first so that a bad one gets its own message; profileExists alone would
// report it as missing.
void requireExisting(const std::string& name) {
    requireValidName(name);
    if (!profileExists(name))
        throw EProfileError("There is no profile named '" + name + "'");
}

// Keeps a value on one line of the file. Backslashes are doubled so that a real "\n" in the text
// can be told from an escaped break: C:\new is written C:\\new and read back unchanged.
std::string escapedIniValue(const std::string& text) {
    std::string escaped;
    for (size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '\\') {
            escaped += "\\\\";
        } else if (c == '\r' || c == '\n') {
            // Skips the LF of a CR LF pair, so the pair becomes one "\n" and not two. A lone CR or
            // LF becomes one as well.
            if (c == '\r' && at + 1 < text.size() && text[at + 1] == '\n')
                ++at;
            escaped += "\\n";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

// "\n" becomes the CR LF the window's memo keeps between lines; any other "\x" is x.
std::string unescapedIniValue(std::string_view text) {
    std::string plain;
    for (size_t at = 0; at < text.size(); ++at) {
        // A backslash at the very end has nothing to escape and is kept as it is; the test also
        // keeps the read of the next character inside the text.
        if (text[at] != '\\' || at + 1 == text.size()) {
            plain += text[at];
            continue;
        }
        const char next = text[++at];
        plain += next == 'n' ? std::string("\r\n") : std::string(1, next);
    }
    return plain;
}

// The header lines without the break after the last one: a line of its own in the file.
std::string withoutFinalLineBreak(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// Case is ignored and an empty value means false. Anything else throws, so a mistyped mark is not
// silently taken as "not production". The line number serves only the message.
bool productionFromIni(std::string_view text, size_t line) {
    for (const char* yes : {"true", "1", "yes"})
        if (equalsIgnoreCase(text, yes))
            return true;
    for (const char* no : {"false", "0", "no", ""})
        if (equalsIgnoreCase(text, no))
            return false;
    throw EProfileError("Line " + std::to_string(line) + ": production wants true or false, not '" +
                        std::string(text) + "'");
}

const TSettingsValue* valueOfIniKey(std::string_view key) {
    for (const TSettingsValue& value : SettingsValues)
        if (!value.secret && equalsIgnoreCase(key, value.iniKey))
            return &value;
    return nullptr;
}

std::string lineError(size_t line, const std::string& what) {
    return "Line " + std::to_string(line) + ": " + what;
}

// The header lines of one kind, credential lines or the others, each ended by CR LF.
std::string headerLinesWhere(const std::string& headerLines, bool credentials) {
    TLineList all;
    all.setText(headerLines);
    TLineList chosen;
    for (int i = 0; i < all.count(); ++i)
        if (isCredentialHeaderLine(all[i]) == credentials)
            chosen.add(all[i]);
    return chosen.text();
}

std::string valueOr(const TSettingsTexts& values, const char* name) {
    const auto text = values.find(name);
    return text == values.end() ? std::string() : text->second;
}

// The host an address sends to, as a request reads it; empty for no address.
std::string hostOf(const std::string& url) {
    const std::string_view address = trimmedBlanks(url);
    return address.empty() ? std::string() : splitUrl(normalizedAddress(address)).host;
}

// A password that cannot be read is still one.
bool holdsStoredPassword(const std::string& key) {
    try {
        return !vtLoadProtectedFromreg(key, "ePartnerKey", "").empty();
    } catch (const ERegistryUndecryptable&) {
        return true;
    }
}

const char* iniKeyOf(std::string_view valueName) {
    for (const TSettingsValue& value : SettingsValues)
        if (valueName == value.name)
            return value.iniKey;
    return "";
}

// The returned views point into the caller's text, which must outlive them. A break at the very
// end yields one more, empty line: "a\n" gives "a" and "". Empty lines are kept because the parser
// counts lines for its messages.
std::vector<std::string_view> linesOf(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

} // namespace

// Joins the name unchecked. A backslash in it would address a deeper key, so callers check names
// that come from outside first.
std::string profileKey(const std::string& name) {
    return profilesKey() + "\\" + name;
}

std::string profileNameProblem(const std::string& name) {
    if (name.empty())
        return "A profile needs a name";
    if (name.find('\\') != std::string::npos)
        return "A profile name cannot hold a backslash (\\): '" + name + "'";
    // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 letters, would be
    // negative there and be refused as control characters.
    if (std::any_of(name.begin(), name.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
        return "A profile name cannot hold a line break or another control character";
    return {};
}

std::vector<std::string> listProfiles() {
    return vtListSubkeys(profilesKey());
}

// A name that cannot be valid is answered with false before the registry is asked.
bool profileExists(const std::string& name) {
    return profileNameProblem(name).empty() && vtKeyExists(profileKey(name));
}

TProfile loadProfile(const std::string& name) {
    requireExisting(name);
    TProfile profile;
    profile.name = name;
    // The name as it was stored, whatever case it was asked for in.
    for (const std::string& stored : listProfiles())
        if (equalsIgnoreCase(stored, name))
            profile.name = stored;
    const std::string key = profileKey(name);
    // Every name in the table gets an entry, with an empty text as the default, so a loaded
    // profile does not show which values were never stored.
    for (const TSettingsValue& value : SettingsValues)
        profile.values[value.name] =
            value.secret ? vtLoadProtectedFromreg(key, value.name, "") : vtLoadFromreg(key, value.name, "");
    profile.production = vtLoadDwordFromreg(key, ProductionValue, 0) != 0;
    return profile;
}

void saveProfileValues(const std::string& name, const TSettingsTexts& values) {
    requireValidName(name);
    const std::string key = profileKey(name);
    std::string failures;
    for (const TSettingsValue& value : SettingsValues) {
        // A value missing from the map keeps what is stored, while an empty text overwrites it.
        // importProfile relies on this to leave the password alone.
        const auto text = values.find(value.name);
        if (text == values.end())
            continue;
        // Caught value by value, so that one failure does not keep the rest from being written.
        // The messages are gathered one per line and thrown after the loop; what was written by
        // then stays.
        try {
            if (value.secret)
                vtSaveProtectedToreg(key, value.name, text->second);
            else
                vtSaveToreg(key, value.name, text->second);
        } catch (const ERegistryException& e) {
            failures += std::string(failures.empty() ? "" : "\n") + e.what() +
                        (e.Reason.empty() ? std::string() : ": " + e.Reason);
        }
    }
    if (!failures.empty())
        throw ERegistryException(failures);
}

void setProfileProduction(const std::string& name, bool production) {
    requireExisting(name);
    vtSaveDwordToreg(profileKey(name), ProductionValue, production ? 1 : 0);
}

void renameProfile(const std::string& from, const std::string& to) {
    requireExisting(from);
    requireValidName(to);
    // A change of case only, such as "staging" to "Staging", has to pass: profileExists ignores
    // case and would find the profile being renamed.
    if (!equalsIgnoreCase(from, to) && profileExists(to))
        throw EProfileError("There is a profile named '" + to + "' already");
    vtRenameKey(profileKey(from), to);
}

void deleteProfile(const std::string& name) {
    // With an empty name the path would end right after "Profiles\", and with a backslash it would
    // reach below a profile; neither may get to the delete call.
    requireValidName(name);
    vtDeleteKey(profileKey(name));
}

std::string profileToIni(const TProfile& profile) {
    std::string ini = "[profile]\nname=" + escapedIniValue(profile.name) + "\n";
    // The order a reader expects: who, where, what, then the headers.
    for (const char* name : {"ePartnerName", "eReceiver", "eSender", "eConfirm", "ePhoneNumber", "eSuffix",
                             "ePhoneTo", "mHeaders"}) {
        std::string stored = valueOr(profile.values, name);
        // Credentials stay with the profile, as its password does.
        if (std::string_view(name) == "mHeaders" && holdsCredentialHeaders(stored))
            stored = headerLinesWhere(stored, false);
        ini += std::string(iniKeyOf(name)) + "=" + escapedIniValue(withoutFinalLineBreak(stored)) + "\n";
    }
    ini += std::string("production=") + (profile.production ? "true" : "false") + "\n";
    return ini;
}

TParsedProfile profileFromIni(const std::string& text) {
    if (text.find('\0') != std::string::npos)
        throw EProfileError("This is not a profile file: it holds binary data");
    std::string_view rest = text;
    if (rest.starts_with("\xEF\xBB\xBF"))
        rest.remove_prefix(3);
    TParsedProfile parsed;
    std::set<std::string> seenKeys;
    bool inProfile = false;
    bool sawProfile = false;
    std::optional<std::string> name;
    size_t number = 0;
    for (const std::string_view raw : linesOf(rest)) {
        ++number;
        const std::string_view line = trimmedBlanks(raw);
        if (line.empty() || line.front() == ';' || line.front() == '#')
            continue;
        if (line.front() == '[') {
            if (line.back() != ']')
                throw EProfileError("Line " + std::to_string(number) + ": a section header ends with ']'");
            inProfile = equalsIgnoreCase(trimmedBlanks(line.substr(1, line.size() - 2)), "profile");
            if (inProfile && sawProfile)
                throw EProfileError("Line " + std::to_string(number) + ": one [profile] section per file");
            sawProfile = sawProfile || inProfile;
            continue;
        }
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos)
            throw EProfileError("Line " + std::to_string(number) + ": expected key=value");
        if (!inProfile)
            continue; // another program's section
        const std::string_view key = trimmedBlanks(line.substr(0, equals));
        const std::string_view value = trimmedBlanks(line.substr(equals + 1));
        std::string lowerKey(key);
        std::transform(lowerKey.begin(), lowerKey.end(), lowerKey.begin(), asciiLower);
        // Which of two values counts would be a guess; a mark read wrong sends to production.
        if (!seenKeys.insert(lowerKey).second)
            throw EProfileError(lineError(number, "'" + std::string(key) + "' is given twice"));
        if (lowerKey == "name") {
            name = unescapedIniValue(value);
        } else if (lowerKey == "production") {
            parsed.profile.production = productionFromIni(value, number);
        } else if (lowerKey == "password") {
            parsed.passwordSkipped = true; // a shared file never carries one into the store
        } else if (const TSettingsValue* known = valueOfIniKey(lowerKey)) {
            std::string text = unescapedIniValue(value);
            if (std::string_view(known->name) == "mHeaders" && holdsCredentialHeaders(text)) {
                text = withoutFinalLineBreak(headerLinesWhere(text, false));
                parsed.credentialHeadersSkipped = true;
            }
            parsed.profile.values[known->name] = text;
        } else {
            throw EProfileError(lineError(number, "'" + std::string(key) + "' is no key of a profile"));
        }
    }
    if (!sawProfile)
        throw EProfileError("This is not a profile file: it has no [profile] section");
    if (!name)
        throw EProfileError("The profile file names no profile (name=...)");
    requireValidName(*name);
    parsed.profile.name = *name;
    return parsed;
}

TParsedProfile readProfileFile(const std::string& path) {
    std::error_code ignored;
    // The size is asked first so that a huge file is not read into memory. If it cannot be had,
    // the read below goes ahead and reports the problem itself.
    const auto size = std::filesystem::file_size(path, ignored);
    if (!ignored && size > MaxProfileFileBytes)
        throw EProfileError(path + " is too large to be a profile file");
    const std::optional<std::string> text = readWholeFile(path);
    if (!text)
        throw EProfileError("Cannot read " + path + ": " + std::strerror(errno));
    // The parser knows only the text, so the path is put in front of its message here.
    try {
        return profileFromIni(*text);
    } catch (const EProfileError& e) {
        throw EProfileError(path + ": " + e.what());
    }
}

bool holdsCredentialHeaders(const std::string& headerLines) {
    return !headerLinesWhere(headerLines, true).empty();
}

std::string withoutCredentialHeaders(const std::string& headerLines) {
    return headerLinesWhere(headerLines, false);
}

TImportEffect importEffect(const TProfile& profile) {
    TImportEffect effect;
    if (!profileExists(profile.name))
        return effect;
    effect.replaces = true;
    const std::string key = profileKey(profile.name);
    effect.storedSecrets =
        holdsStoredPassword(key) || holdsCredentialHeaders(vtLoadFromreg(key, "mHeaders", ""));
    for (const char* name : {"eReceiver", "eSender", "eConfirm"}) {
        const std::string before = hostOf(vtLoadFromreg(key, name, ""));
        const std::string after = hostOf(valueOr(profile.values, name));
        if (before != after)
            effect.movedHosts.push_back(std::string(iniKeyOf(name)) + ": " +
                                        (before.empty() ? "(none)" : before) + " -> " +
                                        (after.empty() ? "(none)" : after));
    }
    return effect;
}

TImportEffect importProfile(const TProfile& profile, bool replace, bool keepSecretsOnNewHosts) {
    requireValidName(profile.name);
    if (!replace && profileExists(profile.name))
        throw EProfileError("There is a profile named '" + profile.name + "' already");
    TImportEffect effect = importEffect(profile);
    const bool keepSecrets = !effect.secretsAtRisk() || keepSecretsOnNewHosts;
    // What the file leaves out is empty, so the profile is what the file says.
    TSettingsTexts values;
    for (const TSettingsValue& value : SettingsValues)
        if (!value.secret)
            values[value.name] = valueOr(profile.values, value.name);
    std::string own;
    if (effect.replaces && keepSecrets)
        own = headerLinesWhere(vtLoadFromreg(profileKey(profile.name), "mHeaders", ""), true);
    else if (effect.storedSecrets)
        values["ePartnerKey"].clear(); // the file sends the profile elsewhere: its secrets stay behind
    // Credential lines come from the stored profile alone, never from what is imported.
    if (std::string& headers = values["mHeaders"]; !own.empty() || holdsCredentialHeaders(headers))
        headers = withoutFinalLineBreak(headerLinesWhere(headers, false) + own);
    saveProfileValues(profile.name, values);
    vtSaveDwordToreg(profileKey(profile.name), ProductionValue, profile.production ? 1 : 0);
    return effect;
}

namespace {

// The normalised address without its query or final "/", in lower case: many servers take a
// path in any case, and a guard had better ask once too often.
std::string endpointOf(std::string_view url) {
    std::string address = normalizedAddress(trimmedBlanks(url));
    address.resize(std::min(address.find('?'), address.size()));
    while (address.ends_with('/'))
        address.pop_back();
    std::transform(address.begin(), address.end(), address.begin(), asciiLower);
    return address;
}

} // namespace

bool addressesEndpoint(const std::string& url, const std::string& endpoint) {
    if (trimmedBlanks(endpoint).empty())
        return false;
    return endpointOf(url) == endpointOf(endpoint);
}

std::optional<std::string> productionProfileFor(const std::string& url) {
    try {
        for (const std::string& name : listProfiles()) {
            const std::string key = profileKey(name);
            // The mark is read first, so the address is loaded only for production profiles.
            // eReceiver is the value exported as "sending-url", and the first match in list order
            // is returned.
            if (vtLoadDwordFromreg(key, ProductionValue, 0) != 0 &&
                addressesEndpoint(url, vtLoadFromreg(key, "eReceiver", "")))
                return name;
        }
    } catch (const ERegistryException&) {
        // The chosen profile's own mark still guards; a store that cannot be read adds nothing.
    }
    return std::nullopt;
}
