// SPDX-License-Identifier: MIT
// The command line: options and operands.
#include <cstdio>
#include <cstdlib>

#include "cli.hpp"
#include "network/tls.hpp"

namespace velmo::tool {

namespace {

// Turns a command's argument strings into options and operands by a table of rules, then settles
// the device and reads checked values from the result. parse_arguments() makes one pass with a
// Parser, which looks each option up in the rules and throws UsageError where one does not fit.
// parse_device_arguments() wraps that pass: it makes sure there is a device rule, and
// place_device() then puts the device first among the operands. The option readers further down
// work on the finished Arguments, so they see repeated options in command line order.
const OptionRule* find_long(const std::vector<OptionRule>& rules, std::string_view name) {
    for (const OptionRule& rule : rules) {
        if (rule.name == name) return &rule;
    }
    return nullptr;
}

const OptionRule* find_short(const std::vector<OptionRule>& rules, char name) {
    for (const OptionRule& rule : rules) {
        // Rules without a short form hold 0 here, which must not match a NUL character in an
        // argument.
        if (rule.short_name != 0 && rule.short_name == name) return &rule;
    }
    return nullptr;
}

} // namespace

// A repeated option overrides the earlier ones: --timeout 5 --timeout 9 gives "9". A flag that was
// given yields an empty string, not nullopt.
std::optional<std::string> Arguments::last(const std::string& name) const {
    const auto it = options.find(name);
    if (it == options.end() || it->second.empty()) return std::nullopt;
    return it->second.back();
}

const std::vector<std::string>& Arguments::all(const std::string& name) const {
    // Static, so that the reference returned for an absent option stays valid after the call.
    static const std::vector<std::string> none;
    const auto it = options.find(name);
    return it == options.end() ? none : it->second;
}

namespace {

// The state of one parse: the arguments, the rules, what was found.
class Parser {
  public:
    Parser(const std::vector<std::string>& args, const std::vector<OptionRule>& rules)
        : args_(args), rules_(rules) {}

    Arguments run() {
        for (i_ = 0; i_ < args_.size(); ++i_) {
            const std::string& arg = args_[i_];
            if (arg == "--") {
                // The + 1 leaves out the "--" itself; whatever follows is an operand, even if it
                // starts with a dash.
                out_.operands.insert(out_.operands.end(), args_.begin() + static_cast<long>(i_) + 1,
                                     args_.end());
                break;
            }
            if (arg.starts_with("--")) {
                // May move i_ on to the option's value, so that the loop does not read that value
                // as an argument of its own.
                take_long(arg);
            } else if (arg.size() > 1 && arg[0] == '-') {
                take_shorts(arg);
            } else {
                out_.operands.push_back(arg); // "-" too: stdin or stdout
            }
        }
        // Moves the result out, so a Parser is good for one run.
        return std::move(out_);
    }

  private:
    // --name, --name=VALUE, --name VALUE.
    void take_long(const std::string& arg) {
        const std::size_t equals = arg.find('=');
        // For "--ca=x" equals is 4, and substr(2, 2) gives "ca". Without "=" equals is npos, and
        // npos - 2 is still so large that substr() stops at the end of the argument.
        const OptionRule* rule = find_long(rules_, std::string_view(arg).substr(2, equals - 2));
        if (rule == nullptr) {
            throw UsageError("unknown option '" + arg.substr(0, equals) + "'");
        }
        if (equals == std::string::npos) {
            take(*rule, std::nullopt);
        } else if (!rule->takes_value) {
            throw UsageError("option --" + std::string(rule->name) + " takes no value");
        } else {
            // "--name=" passes an empty string, which counts as a value: the next argument is not
            // taken.
            take(*rule, arg.substr(equals + 1));
        }
    }

    // -q, -qy (flags bundled), -t5 and -qt5 (the rest is the value), -t 5.
    void take_shorts(const std::string& arg) {
        for (std::size_t at = 1; at < arg.size(); ++at) {
            const OptionRule* rule = find_short(rules_, arg[at]);
            if (rule == nullptr) {
                const std::string option = std::string("-") + arg[at];
                throw UsageError("unknown option '" + option + "'" +
                                 (arg.size() > 2 ? " in '" + arg + "'" : ""));
            }
            // In "-qt5" q is a flag, and t finds "5" behind it and takes that as its value; the
            // rest is not searched for more flags.
            if (rule->takes_value && at + 1 < arg.size()) {
                take(*rule, arg.substr(at + 1));
                return;
            }
            // Either a flag, or an option with a value at the end of the bundle, whose value
            // take() fetches from the next argument.
            take(*rule, std::nullopt);
        }
    }

    // The value is the next argument when the option did not carry one.
    void take(const OptionRule& rule, std::optional<std::string> value) {
        const std::string name(rule.name);
        if (!rule.takes_value) {
            // One empty entry for each time the flag is given, which is what makes has() true.
            out_.options[name].emplace_back();
            return;
        }
        if (!value) {
            if (i_ + 1 >= args_.size()) throw UsageError("option --" + name + " needs a value");
            // The next argument is the value whatever it looks like: "--device --all" names a
            // device "--all".
            value = args_[++i_];
        }
        out_.options[name].push_back(*value);
    }

    // References only: both vectors must outlive the Parser, as they do within parse_arguments().
    const std::vector<std::string>& args_;
    const std::vector<OptionRule>& rules_;
    std::size_t i_ = 0;
    Arguments out_;
};

} // namespace

Arguments parse_arguments(const std::vector<std::string>& args,
                          const std::vector<OptionRule>& rules) {
    return Parser(args, rules).run();
}

void place_device(Arguments& a, DeviceOperand where, const char* environment) {
    const std::optional<std::string> option = a.last("device");
    // "--device=" would otherwise put an empty operand where the device belongs.
    if (option && option->empty()) throw UsageError("--device wants a DEVICE, not ''");
    // --all, --watch and --retry-failed find the devices themselves.
    const bool finds_devices = a.has("all") || a.has("watch") || a.has("retry-failed");
    // A variable set to nothing counts as not set.
    const bool from_environment = environment != nullptr && *environment != '\0' && !finds_devices;
    // With BeforeFiles an operand does not keep the variable out: with VELMO_DEVICE=/dev/ttyUSB0,
    // the operand a.bin becomes the second, after the device.
    const bool operand_names_it = where == DeviceOperand::Alone && !a.operands.empty();
    if (option) {
        a.operands.insert(a.operands.begin(), *option);
    } else if (from_environment && !operand_names_it) {
        a.operands.insert(a.operands.begin(), environment);
    }
}

Arguments parse_device_arguments(const std::vector<std::string>& args,
                                 std::vector<OptionRule> rules, DeviceOperand where) {
    // A command's own rule of that name is kept; `rules` is a copy, so the caller's list does not
    // grow.
    if (find_long(rules, kDeviceRule.name) == nullptr) rules.push_back(kDeviceRule);
    Arguments a = parse_arguments(args, rules);
    place_device(a, where, std::getenv(kDeviceVariable));
    // How the certificate of a device behind TLS is checked, for the remote
    // lines the command opens.
    network::set_tls_checks(network::tls_checks_of(a.last("ca"), a.all("pin")));
    return a;
}

uint32_t number_option(const std::string& option, const std::string& text, uint32_t min,
                       uint32_t max) {
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text.c_str(), &end, 10);
    // strtoul() would take "-1" and wrap it round to a huge number, so signs are refused here;
    // *end tells "5x" from "5".
    const bool whole = !text.empty() && text[0] != '-' && text[0] != '+' && *end == '\0';
    // The range is checked on the unsigned long, before the cast, so the cast loses nothing.
    // ERANGE shows only because errno was cleared before the call.
    if (!whole || errno == ERANGE || value < min || value > max) {
        throw UsageError("--" + option + " wants a whole number from " + std::to_string(min) +
                         " to " + std::to_string(max) + ", not '" + text + "'");
    }
    return static_cast<uint32_t>(value);
}

// The fallback is returned as it is, without a check against `max`.
uint32_t timeout_option(const Arguments& a, uint32_t fallback, uint32_t max) {
    const std::optional<std::string> text = a.last("timeout");
    return text ? number_option("timeout", *text, 1, max) : fallback;
}

Confirm confirm_option(const Arguments& a) {
    if (a.has("yes") && a.has("no")) throw UsageError("--yes and --no exclude each other");
    if (a.has("yes")) return Confirm::Yes;
    if (a.has("no")) return Confirm::No;
    return Confirm::Ask;
}

void Reporter::say(const std::string& line) const {
    if (!quiet) std::fprintf(stderr, "%s\n", line.c_str());
}

void print_error(const std::string& message) {
    std::fprintf(stderr, "velmo: %s\n", message.c_str());
}

} // namespace velmo::tool
