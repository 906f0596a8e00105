// The velmo tool: what its commands share.
#ifndef VELMO_TOOL_CLI_HPP
#define VELMO_TOOL_CLI_HPP

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::tool {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;        // a transfer or a file failed
inline constexpr int kExitUsage = 2;         // the command line is wrong
inline constexpr int kExitInterrupted = 130; // Ctrl-C

// Line time-out in tenths of a second.
inline constexpr uint32_t kDefaultTimeout = 50;
inline constexpr uint32_t kMaxTimeout = 255;

// The command line is wrong: exit 2.
class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Something failed: exit 1 after the message.
class Failure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Options and operands of one command, as the command line gave them.
struct Arguments {
    std::vector<std::string> operands;
    std::map<std::string, std::vector<std::string>> options; // by long name, without "--"

    bool has(const std::string& name) const { return options.count(name) != 0; }
    std::optional<std::string> last(const std::string& name) const;
    const std::vector<std::string>& all(const std::string& name) const;
};

struct OptionRule {
    std::string_view name;
    bool takes_value;
    char short_name = 0;
};

// Throws UsageError for an unknown option or a missing value.
Arguments parse_arguments(const std::vector<std::string>& args,
                          const std::vector<OptionRule>& rules);
// --timeout N, tenths of a second within 1 and `max`.
uint32_t timeout_option(const Arguments& a, uint32_t fallback, uint32_t max);
uint32_t number_option(const std::string& option, const std::string& text, uint32_t min,
                       uint32_t max);

enum class Confirm { Ask, Yes, No };
Confirm confirm_option(const Arguments& a);

// Printed on stderr unless --quiet.
struct Reporter {
    bool quiet = false;
    void say(const std::string& line) const;
};
void print_error(const std::string& message);

int run_send(const std::vector<std::string>& args);
int run_receive(const std::vector<std::string>& args);
int run_info(const std::vector<std::string>& args);
int run_peer(const std::vector<std::string>& args);
int run_ports(const std::vector<std::string>& args);
int run_tap(const std::vector<std::string>& args);

} // namespace velmo::tool

#endif
