/*
 * Turns the service's arguments into ServiceOptions and reads the numbers it takes from the
 * environment. ParseServiceOptions first looks for --help or -h anywhere, then takes the adduser
 * and fingerprint forms by their first word, and otherwise parses the serve form's options and
 * operands into a local copy. That copy starts with the default port and is written to `options`
 * only on success. ReadNumberVariable checks one variable against its NumberVariable bounds, and
 * ResolveReplyBudget applies it to the reply budget.
 */
#include "service/service_options.h"

#include <charconv>
#include <cstring>
#include <system_error>

#include "platform/ipc/host_address.h"
#include "service/process_log.h"

namespace Service {

namespace {

bool ParsePortNumber(const std::string& text, uint16_t& port)
{
    // The length and digit checks come before stoul, so stoul never sees a sign, blank or overlong
    // text, and five digits always fit; "99999" gets through here and is refused by the range
    // test.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long value = std::stoul(text);
    if (value > 65535)
        return false;
    port = static_cast<uint16_t>(value);
    return true;
}

} // namespace

bool ParseServiceOptions(const std::vector<std::string>& arguments, ServiceOptions& options, std::string& problem)
{
    ServiceOptions parsed;
    parsed.port = Ipc::kDefaultServicePort;
    for (const std::string& argument : arguments) {
        // Help wins over every other argument, even a faulty one: "--bogus -h" gives Help, not an
        // error.
        if (argument == "--help" || argument == "-h") {
            parsed.command = ServiceOptions::Command::Help;
            options = parsed;
            return true;
        }
    }
    if (!arguments.empty() && arguments[0] == "adduser") {
        if (arguments.size() != 3) {
            problem = "adduser takes USERS_FILE and USER";
            return false;
        }
        parsed.command = ServiceOptions::Command::AddUser;
        parsed.usersFile = arguments[1];
        parsed.user = arguments[2];
        options = parsed;
        return true;
    }
    if (!arguments.empty() && arguments[0] == "fingerprint") {
        // The only accepted forms are "fingerprint" alone and "fingerprint --store STORE".
        const bool store = arguments.size() == 3 && arguments[1] == "--store";
        if (arguments.size() != 1 && !store) {
            problem = "fingerprint takes no more than --store STORE";
            return false;
        }
        parsed.command = ServiceOptions::Command::Fingerprint;
        if (store)
            parsed.storePath = arguments[2];
        options = parsed;
        return true;
    }
    std::vector<std::string> operands;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        const bool takesValue = argument == "--listen" || argument == "--port" || argument == "--port-file" ||
            argument == "--store";
        if (!takesValue) {
            // Only a double dash marks an option here; "-x" is kept as an operand and is judged by
            // the operand rules below.
            if (argument.starts_with("--")) {
                problem = "unknown option " + argument;
                return false;
            }
            operands.push_back(argument);
            continue;
        }
        // The value is the next argument whatever it looks like, so "--store --port" takes
        // "--port" as the store path.
        if (i + 1 == arguments.size()) {
            problem = argument + " needs a value";
            return false;
        }
        const std::string& value = arguments[++i];
        if (argument == "--listen") {
            parsed.address = value;
        } else if (argument == "--port-file") {
            parsed.portFile = value;
        } else if (argument == "--store") {
            parsed.storePath = value;
        } else if (!ParsePortNumber(value, parsed.port)) {
            problem = "the port must be a number from 0 to 65535";
            return false;
        }
    }
    // The serve form takes one operand. A path first (a name with a dot or a
    // slash, as no command has) is the users file, and what follows it is too
    // much; any other word first followed by more is a command that is not
    // one of those known.
    const bool pathFirst = operands.size() > 1 && !operands[0].starts_with("-") &&
        operands[0].find_first_of("./") != std::string::npos;
    if (pathFirst) {
        problem = "one USERS_FILE is served, " + operands[0] + "; the argument " + operands[1] + " is one too many";
        return false;
    }
    // This only fires when the first argument is itself the first operand. "serve users" is an
    // unknown command, while "--port 1 users extra" falls through to the count check below.
    if (operands.size() > 1 && arguments[0] == operands[0] && !operands[0].starts_with("-")) {
        problem = "unknown command " + operands[0] +
            "; the commands are adduser, fingerprint and --help, or none to serve USERS_FILE";
        return false;
    }
    if (operands.size() != 1) {
        problem = "one USERS_FILE is needed";
        return false;
    }
    parsed.usersFile = operands[0];
    options = parsed;
    return true;
}

bool ReadNumberVariable(const NumberVariable& variable, const char* value, uint64_t& number, std::string& problem)
{
    // An unset or empty value takes the fallback without the range check.
    if (!value || !*value) {
        number = variable.fallback;
        return true;
    }
    const char* const end = value + std::strlen(value);
    uint64_t parsed = 0;
    // from_chars alone would take a leading '-'; a digit first rules it out.
    const auto [stop, failure] = std::from_chars(value, end, parsed);
    // Overflow makes from_chars fail, and text such as "1e3" stops before the end. Both are
    // refused along with values out of range.
    if (*value >= '0' && *value <= '9' && stop == end && failure == std::errc() && parsed >= variable.min &&
        parsed <= variable.max) {
        number = parsed;
        return true;
    }
    problem = std::string("environment variable ") + variable.name + " is " +
        QuoteForLog(std::string(value, end), kShownVariableBytes) + ": it takes " + variable.takes +
        " (unset: " + std::to_string(variable.fallback) + ")";
    return false;
}

bool ResolveReplyBudget(const char* value, size_t& bytes, std::string& problem)
{
    // The text is built once, on the first call.
    static const std::string takes = "whole MiB from 1 to " + std::to_string(kMaxReplyBudgetMegabytes);
    uint64_t megabytes = 0;
    if (!ReadNumberVariable(
            {kReplyBudgetVariable, 1, kMaxReplyBudgetMegabytes, kDefaultReplyBudgetMegabytes, takes.c_str()}, value,
            megabytes, problem))
        return false;
    // For example, the default of 256 MiB becomes 256 << 20 = 268,435,456 bytes.
    bytes = static_cast<size_t>(megabytes) << 20;
    return true;
}

} // namespace Service
