#include "Scenario.h"

#include <algorithm>
#include <charconv>

#include "Platform/textblanks.h"

namespace gatewaysim {

namespace {

// Beyond this the body goes out at once anyway.
constexpr uint64_t maxSlowBodyRate = uint64_t{1} << 30;

// from_chars takes no blank or plus sign and reports overflow as an error; 12x fails because end
// stops before the x.
bool readWholeNumber(std::string_view text, uint64_t& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

} // namespace

std::string Scenario::describe() const {
    std::string text;
    const auto add = [&text](const std::string& item) {
        text.append(text.empty() ? "" : ",").append(item);
    };
    if (refuse) {
        add("refuse");
    }
    if (drop) {
        add("drop");
    }
    if (delay.count() > 0) {
        add("delay=" + std::to_string(delay.count()) + "ms");
    }
    if (slowBodyBytesPerSecond > 0) {
        add("slow-body=" + std::to_string(slowBodyBytesPerSecond) + "B/s");
    }
    return text;
}

std::optional<Scenario> parseScenarioHeader(std::string_view value, std::string& problem) {
    Scenario scenario;
    problem.clear();
    while (!value.empty()) {
        const size_t comma = value.find(',');
        const std::string_view item = trimmedBlanks(value.substr(0, comma));
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        const size_t equals = item.find('=');
        const std::string_view name = item.substr(0, equals);
        uint64_t number = 0;
        const bool hasNumber =
            equals != std::string_view::npos && readWholeNumber(item.substr(equals + 1), number);
        if (item == "refuse") {
            scenario.refuse = true;
        } else if (item == "drop") {
            scenario.drop = true;
        } else if (name == "delay" && hasNumber && number <= static_cast<uint64_t>(maxAskedDelay.count())) {
            scenario.delay = std::chrono::milliseconds(number);
        } else if (name == "slow-body" && hasNumber && number > 0 && number <= maxSlowBodyRate) {
            scenario.slowBodyBytesPerSecond = static_cast<size_t>(number);
        } else if (const std::optional<Fault> fault = faultNamed(item)) {
            add(scenario.faults, *fault);
        } else {
            problem = "X-Sim-Scenario takes refuse, drop, delay=MS (0 to " +
                      std::to_string(maxAskedDelay.count()) +
                      "), slow-body=BYTES_PER_S (1 or more) and the names of faults, separated by commas";
            return std::nullopt;
        }
    }
    return scenario;
}

ScenarioPlanner::ScenarioPlanner(ScenarioSettings settings, std::uint32_t seed)
    : settings_(settings), random_(seed) {}

std::chrono::milliseconds ScenarioPlanner::drawDelay() {
    if (settings_.jitter.count() <= 0) {
        return settings_.delay;
    }
    std::lock_guard lock(mutex_);
    // Both bounds are included, so a jitter of 100 adds 0 to 100 ms.
    std::uniform_int_distribution<std::chrono::milliseconds::rep> jitter(0, settings_.jitter.count());
    return settings_.delay + std::chrono::milliseconds(jitter(random_));
}

Scenario ScenarioPlanner::draw(bool messageRequest) {
    Scenario scenario;
    scenario.drop = happens(settings_.dropRate);
    scenario.refuse = messageRequest && !scenario.drop && happens(settings_.refuseRate);
    scenario.delay = drawDelay();
    scenario.faults = settings_.faults;
    return scenario;
}

bool ScenarioPlanner::happens(double rate) {
    // Rates at or beyond the ends need no draw, and bernoulli_distribution requires a value from 0
    // to 1.
    if (rate <= 0) {
        return false;
    }
    if (rate >= 1) {
        return true;
    }
    std::lock_guard lock(mutex_);
    return std::bernoulli_distribution(rate)(random_);
}

Scenario combined(Scenario drawn, const Scenario& asked) {
    drawn.refuse = drawn.refuse || asked.refuse;
    drawn.drop = drawn.drop || asked.drop;
    drawn.delay = std::max(drawn.delay, asked.delay);
    drawn.slowBodyBytesPerSecond = std::max(drawn.slowBodyBytesPerSecond, asked.slowBodyBytesPerSecond);
    drawn.faults |= asked.faults;
    return drawn;
}

} // namespace gatewaysim
