// The command line: options and operands.
#include <cstdio>
#include <cstdlib>

#include "cli.hpp"

namespace velmo::tool {

namespace {

const OptionRule* find_long(const std::vector<OptionRule>& rules, std::string_view name) {
    for (const OptionRule& rule : rules) {
        if (rule.name == name) return &rule;
    }
    return nullptr;
}

const OptionRule* find_short(const std::vector<OptionRule>& rules, char name) {
    for (const OptionRule& rule : rules) {
        if (rule.short_name != 0 && rule.short_name == name) return &rule;
    }
    return nullptr;
}

} // namespace

std::optional<std::string> Arguments::last(const std::string& name) const {
    const auto it = options.find(name);
    if (it == options.end() || it->second.empty()) return std::nullopt;
    return it->second.back();
}

const std::vector<std::string>& Arguments::all(const std::string& name) const {
    static const std::vector<std::string> none;
    const auto it = options.find(name);
    return it == options.end() ? none : it->second;
}

Arguments parse_arguments(const std::vector<std::string>& args,
                          const std::vector<OptionRule>& rules) {
    Arguments out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") {
            out.operands.insert(out.operands.end(), args.begin() + static_cast<long>(i) + 1,
                                args.end());
            break;
        }
        const OptionRule* rule = nullptr;
        std::optional<std::string> inline_value;
        if (arg.starts_with("--")) {
            const std::size_t equals = arg.find('=');
            rule = find_long(rules, std::string_view(arg).substr(2, equals - 2));
            if (equals != std::string::npos) inline_value = arg.substr(equals + 1);
        } else if (arg.size() == 2 && arg[0] == '-') {
            rule = find_short(rules, arg[1]);
        } else {
            out.operands.push_back(arg);
            continue;
        }
        if (rule == nullptr) throw UsageError("unknown option '" + arg + "'");
        const std::string name(rule->name);
        if (!rule->takes_value) {
            if (inline_value) throw UsageError("option --" + name + " takes no value");
            out.options[name].emplace_back();
            continue;
        }
        if (!inline_value) {
            if (i + 1 >= args.size()) throw UsageError("option --" + name + " needs a value");
            inline_value = args[++i];
        }
        out.options[name].push_back(*inline_value);
    }
    return out;
}

uint32_t number_option(const std::string& option, const std::string& text, uint32_t min,
                       uint32_t max) {
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text.c_str(), &end, 10);
    const bool whole = !text.empty() && text[0] != '-' && text[0] != '+' && *end == '\0';
    if (!whole || errno == ERANGE || value < min || value > max) {
        throw UsageError("--" + option + " wants a whole number from " + std::to_string(min) +
                         " to " + std::to_string(max) + ", not '" + text + "'");
    }
    return static_cast<uint32_t>(value);
}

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
