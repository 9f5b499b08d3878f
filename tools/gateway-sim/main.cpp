// zentrix-gateway-sim: a local partner gateway for trying the tester without an operator at hand.

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include "Fault.h"
#include "Gateway.h"
#include "Identity.h"
#include "Platform/fileio.h"
#include "Scenario.h"
#include "SimServer.h"
#include "zentrix_version.h"

namespace {

using namespace gatewaysim;

// The usage text, the lookup and the warning in main all take the name from here, so they cannot
// disagree.
constexpr const char* passwordVariable = "ZENTRIX_SIM_PASSWORD";

// Filled by parseOptions and only read afterwards. The usage text spells several of these defaults
// out by hand, so a default changed here must be changed there too.
struct Options {
    std::string address = "127.0.0.1";
    int port = 8888;
    // The tester's own first-run defaults, so that a fresh tester is accepted as it stands.
    std::string partnerName = "VantrySMS_01";
    // Unset and empty differ: "--partner-password=" sets an empty password, and the environment is
    // then not asked.
    std::optional<std::string> partnerPassword;
    // This and keyFile are both set or both empty; parseOptions refuses one without the other.
    std::string certificateFile;
    std::string keyFile;
    size_t queueCap = GatewayLimits{}.maxReports;
    ScenarioSettings scenarios;
};

// Goes to standard output for --help and to standard error after a usage error. The fault list is
// built from faultTable(), so a new entry there shows up without a change here.
void printUsage(std::ostream& out) {
    out << "usage: zentrix-gateway-sim [options]\n"
           "A local partner gateway for trying the Zentrix tester: HTTPS on the tester's default\n"
           "addresses, one request per line on standard output. It runs until interrupted.\n"
           "\n"
           "  -h, --help               print this text and exit\n"
           "  -v, --version            print the name and version and exit\n"
           "  --address ADDR           address to listen on (default 127.0.0.1)\n"
           "  --port N                 port to listen on, 0 for any free one (default 8888)\n"
           "  --partner-name NAME      the partner the gateway knows (default VantrySMS_01)\n"
           "  --partner-password PASS  its password; better set "
        << passwordVariable
        << " instead, which is\n"
           "                           used when this option is absent (default: empty, as in the tester)\n"
           "  --cert FILE --key FILE   PEM certificate and key to serve; by default a self-signed\n"
           "                           certificate for 127.0.0.1 is made once and kept in\n"
           "                           $XDG_DATA_HOME/Vantry/gateway-sim/\n"
           "  --queue-cap N            most unconfirmed delivery reports held (default 10000)\n"
           "\n"
           "Scenarios: the gateway's refusals on demand (each log line names the one that shaped it)\n"
           "  --refuse RATE            refuse that share of message requests (0 to 1, or a percentage\n"
           "                           such as 10%) with 503 and <error reason=\"refused\">\n"
           "  --delay-ms N             delay every answer by N milliseconds\n"
           "  --jitter-ms N            and by up to N more, drawn for each answer\n"
           "  --drop-connection RATE   close that share of connections after reading a request,\n"
           "                           without answering\n"
           "  --report-delay-s N       hold each delivery report back N seconds before a download\n"
           "                           hands it out\n"
           "  --scenarios              obey a request's header X-Sim-Scenario: refuse, drop,\n"
           "                           delay=MS, slow-body=BYTES_PER_S or a fault's name\n"
           "                           (comma-separated), for that request alone; without this switch\n"
           "                           the header is ignored\n"
           "\n"
           "Faults a partner's acceptance suite must catch (--fault NAME, repeatable, for every\n"
           "request where it applies, or by name in X-Sim-Scenario):\n";
    for (const FaultInfo& info : faultTable()) {
        std::string name(info.name);
        // Pads names to 19 columns, and longer ones by one space, so that the meaning never
        // touches the name: 12 characters become 19, 25 become 26.
        name.resize(std::max<size_t>(name.size() + 1, 19), ' ');
        out << "  " << name << info.meaning << "\n";
    }
    out << "\n"
           "Environment:\n"
           "  "
        << passwordVariable
        << "     the partner's password when --partner-password is absent\n"
           "  XDG_DATA_HOME, HOME      where the certificate is kept\n";
}

// Exits with 2, where a failure to serve gives 1. Callers rely on it not returning: they carry on
// below the call as if their value were good.
[[noreturn]] void usageError(const std::string& text) {
    std::cerr << "zentrix-gateway-sim: " << text << "\n";
    printUsage(std::cerr);
    std::exit(2);
}

// Both bounds are inclusive. std::stol stops at the first character that is no digit, so `used`
// must reach the end of the text: "12x" uses 2 of 3 characters and is refused.
long parseNumber(std::string_view name, const std::string& text, long low, long high) {
    size_t used = 0;
    long value = 0;
    try {
        value = std::stol(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    // Text without digits or too large for a long has thrown and left `used` at 0. Empty text
    // needs its own test, because there 0 equals its size.
    if (used != text.size() || text.empty() || value < low || value > high) {
        usageError(std::string(name) + " wants a number from " + std::to_string(low) + " to " +
                   std::to_string(high));
    }
    return value;
}

// A share: a number from 0 to 1, or a percentage ("10%").
double parseRate(std::string_view name, std::string text) {
    // The sign is cut off before parsing and the number divided afterwards: "10%" is read as 10
    // and becomes 0.1. Without the sign, "10" is out of range and refused.
    const bool percent = text.ends_with('%');
    if (percent) {
        text.pop_back();
    }
    double value = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (percent) {
        value /= 100;
    }
    // `end` must reach the end of the text, so trailing characters are refused. The range test is
    // written as a negation because from_chars accepts "nan", for which every comparison is false.
    if (error != std::errc() || end != text.data() + text.size() || text.empty() ||
        !(value >= 0 && value <= 1)) {
        usageError(std::string(name) + " wants a share from 0 to 1, or a percentage from 0% to 100%");
    }
    return value;
}

// Goes through the arguments from left to right. A repeated option overrides its earlier value,
// except --fault, which adds to the set. Errors, --help and --version end the process from inside.
Options parseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        std::optional<std::string> inlineValue;
        // Splits "--refuse=10%" into "--refuse" and "10%". Only the first '=' counts, so a value
        // may contain more of them. The value is copied out before the argument is shortened,
        // which would lose it.
        if (const size_t equals = argument.find('=');
            argument.starts_with("--") && equals != std::string::npos) {
            inlineValue = argument.substr(equals + 1);
            argument.resize(equals);
        }
        if (argument == "--help" || argument == "-h") {
            printUsage(std::cout);
            std::exit(0);
        }
        if (argument == "--version" || argument == "-v") {
            std::cout << "zentrix-gateway-sim " << zentrix::VersionText << "\n";
            std::exit(0);
        }
        // Takes the inline value, or else the next argument, moving `i` past it. Call it once per
        // option and only in the branch that matched: a second call would swallow another
        // argument. The next argument is taken even when it starts with dashes.
        const auto value = [&]() -> std::string {
            if (inlineValue) {
                return *inlineValue;
            }
            if (i + 1 >= argc) {
                usageError(argument + " wants a value");
            }
            return argv[++i];
        };
        if (argument == "--address") {
            options.address = value();
        } else if (argument == "--port") {
            // The range given to parseNumber makes the narrowing to int lossless.
            options.port = static_cast<int>(parseNumber(argument, value(), 0, 65535));
        } else if (argument == "--partner-name") {
            options.partnerName = value();
        } else if (argument == "--partner-password") {
            options.partnerPassword = value();
        } else if (argument == "--cert") {
            options.certificateFile = value();
        } else if (argument == "--key") {
            options.keyFile = value();
        } else if (argument == "--queue-cap") {
            // The lower bound of 1 rules out an empty queue and keeps negative numbers out of the
            // unsigned cast.
            options.queueCap = static_cast<size_t>(parseNumber(argument, value(), 1, 10'000'000));
        } else if (argument == "--refuse") {
            options.scenarios.refuseRate = parseRate(argument, value());
        } else if (argument == "--drop-connection") {
            options.scenarios.dropRate = parseRate(argument, value());
        } else if (argument == "--delay-ms") {
            options.scenarios.delay = std::chrono::milliseconds(parseNumber(argument, value(), 0, 600'000));
        } else if (argument == "--jitter-ms") {
            options.scenarios.jitter = std::chrono::milliseconds(parseNumber(argument, value(), 0, 600'000));
        } else if (argument == "--report-delay-s") {
            options.scenarios.reportDelay = std::chrono::seconds(parseNumber(argument, value(), 0, 86'400));
        } else if (argument == "--fault") {
            const std::string name = value();
            const std::optional<Fault> fault = faultNamed(name);
            if (!fault) {
                // "Below" holds because usageError prints the usage text, fault list included,
                // after this message.
                usageError("--fault " + name + ": no such fault; the faults are listed below");
            }
            // Adds to the faults already chosen, so several --fault options work together.
            add(options.scenarios.faults, *fault);
        } else if (argument == "--scenarios" && !inlineValue) {
            // A plain switch: "--scenarios=1" does not match here and ends as an unknown option.
            options.scenarios.obeyHeader = true;
        } else {
            usageError("unknown option " + argument);
        }
    }
    // Checked after the loop, because the two options may come in either order.
    if (options.certificateFile.empty() != options.keyFile.empty()) {
        usageError("--cert and --key go together");
    }
    return options;
}

// The command line wins over the environment, and without either the password is empty. A variable
// that is set but empty gives the same result as an absent one.
std::string resolvePassword(const Options& options) {
    if (options.partnerPassword) {
        return *options.partnerPassword;
    }
    if (const char* fromEnvironment = std::getenv(passwordVariable)) {
        return fromEnvironment;
    }
    return {};
}

ServerIdentity obtainIdentity(const Options& options) {
    // Testing one file name is enough, since parseOptions accepts the two only together.
    if (!options.certificateFile.empty()) {
        return loadIdentity(options.certificateFile, options.keyFile);
    }
    return loadOrCreateIdentity(defaultIdentityFolder());
}

// One write(2) a line, from any thread: lines never interleave, and none waits for another's.
void writeLine(const std::string& line) {
    // A log that cannot be written costs its line, not the answer.
    static_cast<void>(writeAll(STDOUT_FILENO, line + "\n"));
}

// The start-up line that says which refusals the gateway plays.
std::string describeScenarios(const ScenarioSettings& scenarios) {
    // Stays empty when no scenario is set, which serve takes as the sign to leave the line out.
    std::string text;
    const auto add = [&text](const std::string& item) {
        text.append(text.empty() ? "" : ", ").append(item);
    };
    const auto percent = [](double rate) {
        std::array<char, 32> text{};
        // %g drops trailing zeros: a rate of 0.1 prints as "10%", 0.125 as "12.5%".
        std::snprintf(text.data(), text.size(), "%g%%", rate * 100);
        return std::string(text.data());
    };
    if (scenarios.refuseRate > 0) {
        add("refuse " + percent(scenarios.refuseRate));
    }
    if (scenarios.dropRate > 0) {
        add("drop-connection " + percent(scenarios.dropRate));
    }
    // Either setting brings out both numbers: a jitter of 50 alone reads "delay 0 ms + up to 50
    // ms".
    if (scenarios.delay.count() > 0 || scenarios.jitter.count() > 0) {
        add("delay " + std::to_string(scenarios.delay.count()) + " ms + up to " +
            std::to_string(scenarios.jitter.count()) + " ms");
    }
    if (scenarios.reportDelay.count() > 0) {
        add("report-delay " + std::to_string(scenarios.reportDelay.count()) + " s");
    }
    if (scenarios.faults.any()) {
        add("fault " + describeFaults(scenarios.faults));
    }
    if (scenarios.obeyHeader) {
        add("X-Sim-Scenario obeyed");
    }
    return text;
}

// As many connections as the table holds, when the system lets this process have the descriptors.
ServerLimits connectionLimits() {
    ServerLimits limits;
    constexpr rlim_t spare = 64; // the listener, the log, the certificate files
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        const rlim_t wanted = limits.maxConnections + spare;
        // Raises the soft limit only, and no higher than the hard limit, which a process without
        // privileges cannot exceed. The limit is then read back, so that the count below rests on
        // what the system granted even if it refused the change.
        if (files.rlim_cur < wanted) {
            files.rlim_cur = std::min(wanted, files.rlim_max);
            ::setrlimit(RLIMIT_NOFILE, &files);
            ::getrlimit(RLIMIT_NOFILE, &files);
        }
        // rlim_t is unsigned, so the comparison must come before the subtraction, which would wrap
        // for small limits. With 1024 descriptors granted, at most 960 connections remain. At 64
        // or fewer, or when the limit cannot be read, the default stays.
        if (files.rlim_cur > spare) {
            limits.maxConnections = std::min<size_t>(limits.maxConnections, files.rlim_cur - spare);
        }
    }
    return limits;
}

// The server holds a reference to the gateway, so the gateway is declared first and destroyed
// after it. Binding comes before the signal thread starts, so the early return has no thread to
// join. Exceptions, such as those from loading the certificate, are left to main.
int serve(const Options& options) {
    const ServerIdentity identity = obtainIdentity(options);
    Gateway gateway(PartnerAccount{options.partnerName, resolvePassword(options)},
                    GatewayLimits{options.queueCap, GatewayLimits{}.maxSessions},
                    ReportTiming{options.scenarios.reportDelay});
    SimServer server(gateway, identity, writeLine, connectionLimits(), options.scenarios);
    // Keeps the port actually bound, which differs from the option when that is 0; the start-up
    // line prints this one.
    const int port = server.bind(options.address, options.port);
    if (port < 0) {
        std::cerr << "zentrix-gateway-sim: cannot listen on " << options.address << ":" << options.port
                  << " (in use, or not an address of this machine)\n";
        return 1;
    }

    // Signals are taken by one thread with sigwait, so stopping needs nothing async-signal-safe.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    // Must come before the threads below start, because they inherit this mask. A thread without
    // it could be handed the signal, whose default action ends the whole process instead of
    // stopping the server in order.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Captures `server` and `stopSignals` by reference, which holds because serve joins the thread
    // before they go. Which signal came does not matter. It may come before run() has started,
    // which stop() allows for.
    std::thread signalWaiter([&] {
        int received = 0;
        sigwait(&stopSignals, &received);
        server.stop();
    });

    const std::string host =
        options.address.find(':') != std::string::npos ? "[" + options.address + "]" : options.address;
    // Printed once bind has succeeded, so whoever waits for this line can connect from then on.
    writeLine("zentrix-gateway-sim: listening on https://" + host + ":" + std::to_string(port) +
              "/premiumsms/ (receiver, sender, confirm)");
    writeLine("zentrix-gateway-sim: certificate " + identity.certificateFile.string() + " SHA-256 " +
              sha256Fingerprint(identity.certificate.get()));
    writeLine("zentrix-gateway-sim: partner " + options.partnerName);
    if (const std::string scenarios = describeScenarios(options.scenarios); !scenarios.empty()) {
        writeLine("zentrix-gateway-sim: scenarios " + scenarios);
    }

    // Blocks until the signal thread calls stop(), or returns false when serving could not start.
    const bool served = server.run();
    // Wake the signal thread if serving ended on its own: it waits for SIGTERM in sigwait,
    // so the signal ends its wait rather than the thread.
    pthread_kill(signalWaiter.native_handle(), SIGTERM); // NOLINT(bugprone-bad-signal-to-kill-thread)
    // Needed on every way out from here: destroying a std::thread that is still joinable ends the
    // program.
    signalWaiter.join();
    writeLine("zentrix-gateway-sim: stopped");
    return served ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    const Options options = parseOptions(argc, argv);
    // Applies even to an empty password given by option; one taken from the environment brings no
    // note.
    if (options.partnerPassword) {
        std::cerr << "zentrix-gateway-sim: note: a password on the command line is visible to other users; "
                  << passwordVariable << " is safer\n";
    }
    // Turns start-up failures reported as exceptions into one line on standard error and exit
    // status 1.
    try {
        return serve(options);
    } catch (const std::exception& error) {
        std::cerr << "zentrix-gateway-sim: " << error.what() << "\n";
        return 1;
    }
}
