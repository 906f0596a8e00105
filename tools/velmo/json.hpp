// SPDX-License-Identifier: MIT
// JSON for scripts (--json): one object per line of output, written with
// every string escaped, so that names from the wire stay inert.
#ifndef VELMO_TOOL_JSON_HPP
#define VELMO_TOOL_JSON_HPP

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velmo::tool::json {

// A JSON string literal of `text`: quotes, backslashes and every byte below
// 0x20 or from 0x7F up escaped, the bytes above 0x7F as \u00XX (names on the
// line are bytes, not UTF-8).
inline std::string quoted(std::string_view text) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c >= 0x7F) {
            out += "\\u00";
            out += kDigits[c >> 4];
            out += kDigits[c & 15];
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

// A member's value: a string, a whole number, a number, true/false, null, or
// JSON already written (a nested object or array).
struct Raw {
    std::string text;
};
using Value = std::variant<std::string, int64_t, double, bool, std::nullptr_t, Raw>;

inline std::string written(const Value& value) {
    struct Writer {
        std::string operator()(const std::string& s) const { return json::quoted(s); }
        std::string operator()(int64_t n) const { return std::to_string(n); }
        std::string operator()(double d) const {
            std::string text = std::to_string(d);
            text.erase(text.find_last_not_of('0') + 1);
            if (!text.empty() && text.back() == '.') text.pop_back();
            return text;
        }
        std::string operator()(bool b) const { return b ? "true" : "false"; }
        std::string operator()(std::nullptr_t) const { return "null"; }
        std::string operator()(const Raw& raw) const { return raw.text; }
    };
    return std::visit(Writer{}, value);
}

// {"name": value, ...} in the order given.
inline std::string object(std::initializer_list<std::pair<std::string_view, Value>> members) {
    std::string out = "{";
    for (const auto& [name, value] : members) {
        if (out.size() > 1) out += ", ";
        out += json::quoted(name) + ": " + written(value);
    }
    return out + "}";
}

// ["text", ...]: an array of strings.
inline std::string array(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (const std::string& text : texts) {
        if (out.size() > 1) out += ", ";
        out += json::quoted(text);
    }
    return out + "]";
}

// [value, ...]: an array of values already written (objects, say).
inline std::string array_of(const std::vector<std::string>& written) {
    std::string out = "[";
    for (const std::string& value : written) {
        if (out.size() > 1) out += ", ";
        out += value;
    }
    return out + "]";
}

} // namespace velmo::tool::json

#endif
