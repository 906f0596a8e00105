// SPDX-License-Identifier: MIT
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

#include "outcome_table.hpp"
#include "velmo.hpp"

namespace velmo::tool {

// The tool's exit codes, from the core's table of outcomes.
inline constexpr int kExitOk = core::exit_code_of(VELMOCORE_OK);
inline constexpr int kExitFailed =
    core::exit_code_of(VELMOCORE_FAILED); // a transfer or file failed
inline constexpr int kExitUsage =
    core::exit_code_of(VELMOCORE_REFUSED); // the command line is wrong
// The input cannot go on the line (a value out of range, a text too long).
inline constexpr int kExitRefused = core::exit_code_of(VELMOCORE_REFUSED);
inline constexpr int kExitInterrupted = core::exit_code_of(VELMOCORE_INTERRUPTED); // Ctrl-C
// --strict: a record was kept with a warning.
inline constexpr int kExitWarned = core::exit_code_of(VELMOCORE_WARNED);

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

// Options anywhere among the operands, as --name, --name=VALUE, --name VALUE,
// -x, -xVALUE, -x VALUE, and short flags bundled (-qy, -qt5); "--" ends the
// options, and "-" is an operand (stdin or stdout). Throws UsageError for an
// unknown option, a missing value, or a value given to a flag.
Arguments parse_arguments(const std::vector<std::string>& args,
                          const std::vector<OptionRule>& rules);

// The environment variable that names the device when the command line does
// not.
inline constexpr const char* kDeviceVariable = "VELMO_DEVICE";
inline constexpr OptionRule kDeviceRule = {"device", true, 'D'};

// Where a command takes its DEVICE among the operands.
enum class DeviceOperand {
    BeforeFiles, // send DEVICE FILE...: which operand is which is told by the rule below
    Alone,       // receive DEVICE, tap DEVICE: an operand is always the device
};

// Puts the DEVICE first among the operands, where the commands take it:
// --device DEV when given; else, when `environment` (VELMO_DEVICE) is set, it
// is the DEVICE, unless the command takes the device Alone and an operand
// names it, or --all names the devices. So with VELMO_DEVICE set, `send`
// takes every operand as a FILE.
void place_device(Arguments& a, DeviceOperand where, const char* environment);

// parse_arguments() with the -D, --device rule added where `rules` lack it,
// then place_device() with VELMO_DEVICE.
Arguments parse_device_arguments(const std::vector<std::string>& args,
                                 std::vector<OptionRule> rules, DeviceOperand where);
// --timeout N, tenths of a second within 1 and `max`.
uint32_t timeout_option(const Arguments& a, uint32_t fallback, uint32_t max);
uint32_t number_option(const std::string& option, const std::string& text, uint32_t min,
                       uint32_t max);

// The operand that stands for stdin (where a file is read) or stdout (where
// one is written).
inline constexpr std::string_view kStdio = "-";

// The record file FILE, or the record on stdin for "-" (which can be read
// once). Throws velmo::records::RecordFileError naming the file and what is
// wrong with it; UsageError for a second "-".
Record read_record_operand(const std::string& file);

// All of stdin, for an operand "-" (which can be read once). Throws
// velmo::records::RecordFileError when it cannot be read or the tool was
// interrupted while it waited; UsageError for a second "-".
std::vector<uint8_t> read_stdin_operand();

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
int run_extract(const std::vector<std::string>& args);
int run_peer(const std::vector<std::string>& args);
int run_ports(const std::vector<std::string>& args);
int run_doctor(const std::vector<std::string>& args);
int run_tap(const std::vector<std::string>& args);

} // namespace velmo::tool

#endif
