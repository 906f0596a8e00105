#include "log_lines.hpp"

#include "kinds.hpp"

namespace velmo::peer {

void say(const Log& log, const std::string& line) {
    if (log) log(line);
}

std::string shown_byte(uint8_t byte) {
    static constexpr char kDigits[] = "0123456789abcdef";
    return std::string("0x") + kDigits[byte >> 4] + kDigits[byte & 15];
}

std::string described(const RecordView& record) {
    return kinds::kind_label(record.format(), record.datatype()) + " " +
           kinds::shown_name(record.name()) + ", " + std::to_string(record.payload().size()) +
           " bytes";
}

} // namespace velmo::peer
