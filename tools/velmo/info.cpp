// velmo info: what record files hold.
#include <cstdio>
#include <span>
#include <string>

#include "cli.hpp"
#include "kinds.hpp"
#include "record_file.hpp"
#include "velmo.hpp"

namespace velmo::tool {

namespace {

constexpr const char* kInfoUsage = R"(usage: velmo info FILE...

Shows each record file's kind (format and datatype), name, payload length and
header block.
)";

constexpr std::size_t kHexPerLine = 16;

void show(const std::string& file, const RecordView& r) {
    std::printf("%s\n", file.c_str());
    std::printf("  kind      %s (format %d, datatype %d)\n",
                kinds::kind_label(r.format(), r.datatype()).c_str(), r.format(), r.datatype());
    std::printf("  name      %s\n", kinds::shown_name(r.name()).c_str());
    std::printf("  payload   %zu bytes\n", r.payload().size());
    const std::span<const uint8_t> header = r.rawheader();
    std::printf("  header    %zu bytes:", header.size());
    for (std::size_t i = 0; i < header.size(); ++i) {
        if (i % kHexPerLine == 0) std::printf("\n   ");
        std::printf(" %02x", header[i]);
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
            show(file, velmo::records::read_record_file(file));
        } catch (const velmo::records::RecordFileError& e) {
            print_error(e.what());
            status = kExitFailed;
        }
    }
    return status;
}

} // namespace velmo::tool
