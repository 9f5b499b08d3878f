#include "tester/CommandLine.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace {

// Qt's own standard options, as QGuiApplication, QApplication and the X11 platform take them;
// the toolkit strips them from the arguments when it starts.
constexpr std::array<std::string_view, 15> QtOptionsWithValue = {
    "platform",    "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry",
    "qwindowicon", "qwindowtitle",       "session",       "style",  "stylesheet",
    "display",     "geometry",           "title",         "name",   "qmljsdebugger"};
// These take no value, so the argument after one is parsed on its own.
constexpr std::array<std::string_view, 5> QtFlags = {"reverse", "widgetcount", "nograb", "dograb", "sync"};

template <size_t N> bool contains(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

TCommandLine failure(std::string text) {
    return {TCommandLine::Action::Error, std::move(text)};
}

} // namespace

// The first deciding argument wins: "--help --bogus" gives Help, while "--bogus --help" gives
// Error. An empty list, or one with only Qt options, falls through to the default action,
// OpenWindow.
TCommandLine parseCommandLine(const std::vector<std::string>& arguments) {
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "-h" || argument == "--help")
            return {TCommandLine::Action::Help, {}};
        if (argument == "-v" || argument == "--version")
            return {TCommandLine::Action::Version, {}};
        // The size test also turns away an empty argument and a lone "-", which name no option.
        if (argument.size() < 2 || argument[0] != '-')
            return failure("unexpected argument '" + argument + "'");

        // Qt takes its options with one dash or two, and a value after '=' or as the next argument.
        std::string_view name(argument);
        // "--style=fusion" and "-style=fusion" both become "style=fusion", and cutting at '='
        // leaves "style". A bare "--" leaves an empty name, which ends as an unknown option.
        name.remove_prefix(name.starts_with("--") ? 2 : 1);
        const size_t equals = name.find('=');
        const bool hasInlineValue = equals != std::string_view::npos;
        if (hasInlineValue)
            name = name.substr(0, equals);
        // A flag with an inline value, such as "-reverse=1", is in neither list's accepted form
        // and so ends as an unknown option.
        if (contains(QtFlags, name) && !hasInlineValue)
            continue;
        if (contains(QtOptionsWithValue, name)) {
            if (hasInlineValue)
                continue;
            if (i + 1 >= arguments.size())
                return failure("option '" + argument + "' wants a value");
            // Steps over the value so that it is not parsed as an option: in "-title --help" the
            // second argument is the title, and no help is printed.
            ++i;
            continue;
        }
        return failure("unknown option '" + argument + "'");
    }
    return {};
}

std::string usageText() {
    return "Usage: zentrix [-h | --help] [-v | --version]\n"
           "\n"
           "Zentrix is a desktop test client for a mobile operator's premium-SMS partner interface:\n"
           "it composes signed XML message requests, posts them over HTTPS, downloads and confirms\n"
           "the delivery reports, and shows every exchange. It opens one window; no option changes\n"
           "what the window does. Qt's standard options (-platform, -style, -reverse, ...) are accepted.\n"
           "\n"
           "  -h, --help     print this text and exit\n"
           "  -v, --version  print the name and version and exit\n"
           "\n"
           "Files:\n"
           "  Marendolog.txt                       activity log, appended to in the working directory\n"
           "  $XDG_CONFIG_HOME/Vantry/registry.db  saved configuration (~/.config/Vantry/registry.db)\n"
           "  $XDG_DATA_HOME/Vantry/protect.key    key of the saved password\n"
           "                                       (~/.local/share/Vantry/protect.key)\n"
           "  $XDG_DATA_HOME/Vantry/history.db     history of exchanges, masked as the log\n"
           "                                       (~/.local/share/Vantry/history.db)\n"
           "  $XDG_CONFIG_HOME/Vantry/window.ini   window placement and view options; delete it for\n"
           "                                       the designed placement (~/.config/Vantry/window.ini)\n"
           "  /etc/xdg/Vantry/registry.db          machine-wide settings\n"
           "\n"
           "Environment:\n"
           "  DISPLAY, WAYLAND_DISPLAY         the display to open; one is needed (or use xvfb-run)\n"
           "  QT_QPA_PLATFORM                  Qt's platform plugin; 'offscreen' needs no display\n"
           "  XDG_CONFIG_HOME, XDG_DATA_HOME   where configuration, key, history and placement are kept\n"
           "                                   (default under HOME)\n"
           "  ZENTRIX_MACHINE_CONFIG_DIR       folder used instead of /etc/xdg for machine-wide settings\n"
           "  http_proxy, https_proxy, all_proxy, no_proxy\n"
           "                                   proxy for requests, as libcurl reads them\n"
           "  TZ                               time zone of the time stamps in composed messages\n"
           "\n"
           "See also: zentrix-cli --help, zentrix-gateway-sim --help, man zentrix\n";
}

// Help and version go to `out`, an error with the usage text to `err`, so `out` stays empty when
// the arguments are wrong.
std::optional<int> answerCommandLine(const TCommandLine& commandLine, std::string_view version,
                                     std::ostream& out, std::ostream& err) {
    switch (commandLine.action) {
    case TCommandLine::Action::OpenWindow:
        return std::nullopt;
    case TCommandLine::Action::Help:
        out << usageText();
        return 0;
    case TCommandLine::Action::Version:
        out << "zentrix " << version << '\n';
        return 0;
    case TCommandLine::Action::Error:
        err << "zentrix: " << commandLine.error << "\n\n" << usageText();
        return 2;
    }
    // Each enumerator returns above; only a value outside the enumeration gets here, and it counts
    // as an error.
    return 2;
}
