// SPDX-License-Identifier: MIT
#include "log_lines.hpp"

#include "kinds.hpp"

namespace velmo::peer {

void say(const Log& log, const std::string& line) {
    if (log) log(line);
}

std::string shown_byte(uint8_t byte) {
    static constexpr char kDigits[] = "0123456789abcdef";
    // The high four bits pick the first digit and the low four the second, so 5 gives "0x05", zero
    // kept.
    return std::string("0x") + kDigits[byte >> 4] + kDigits[byte & 15];
}

std::string described(const RecordView& record) {
    std::string line = kinds::kind_label(record.format(), record.datatype());
    line += ' ';
    line += kinds::shown_name(record.name());
    line += ", ";
    // Counts the payload held, not the length the header announces, so take_payload() calls this
    // after read_payload().
    line += std::to_string(record.payload().size());
    line += " bytes";
    return line;
}

} // namespace velmo::peer
