// velmo info: what record files hold.
#include <cstdio>
#include <string>

#include "cli.hpp"
#include "record_file.hpp"
#include "velmo.h"

namespace velmo::tool {

namespace {

constexpr const char* kInfoUsage = R"(usage: velmo info FILE...

Shows each record file's kind (format and datatype), name, payload length and
header block.
)";

constexpr std::size_t kHexPerLine = 16;

std::string code_name(std::string_view name, int32_t code) {
    return (name.empty() ? std::string("unknown") : std::string(name)) + " (" +
           std::to_string(code) + ")";
}

void show(const std::string& file, const velmo::peer::Record& r) {
    std::printf("%s\n", file.c_str());
    std::printf("  format    %s\n",
                code_name(velmo::peer::format_name(r.format), r.format).c_str());
    std::printf("  datatype  %s\n",
                code_name(velmo::peer::datatype_name(r.datatype), r.datatype).c_str());
    std::printf("  name      %s\n", r.name.empty() ? "(none)" : r.name.c_str());
    std::printf("  payload   %zu bytes\n", r.payload.size());
    std::printf("  header    %zu bytes:", r.header.size());
    for (std::size_t i = 0; i < r.header.size(); ++i) {
        if (i % kHexPerLine == 0) std::printf("\n   ");
        std::printf(" %02x", r.header[i]);
    }
    std::printf("\n");
}

} // namespace

int run_info(const std::vector<std::string>& args) {
    const Arguments a = parse_arguments(args, {{"help", false, 'h'}});
    if (a.has("help")) {
        std::fputs(kInfoUsage, stdout);
        return kExitOk;
    }
    if (a.operands.empty()) throw UsageError("info needs a FILE");
    int status = kExitOk;
    for (const std::string& file : a.operands) {
        try {
            show(file, velmo::peer::read_record_file(file));
        } catch (const velmo::peer::RecordError& e) {
            print_error(e.what());
            status = kExitFailed;
        }
    }
    return status;
}

} // namespace velmo::tool
