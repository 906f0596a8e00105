// SPDX-License-Identifier: MIT
#include "table.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace velmo::bench {

// Gathers rows of ready-made text and writes them as one aligned Markdown table. Column widths are
// worked out only in print(), once all rows are in, so rows can come in any order and length.
Table::Table(std::string title, std::vector<std::string> headings)
    : title_(std::move(title)), headings_(std::move(headings)) {}

void Table::row(std::vector<std::string> cells) {
    // Short rows gain empty cells and long ones lose their tail, so widths[i] in print() stays
    // within the heading count.
    cells.resize(headings_.size());
    rows_.push_back(std::move(cells));
}

void Table::print(std::ostream& out) const {
    std::vector<std::size_t> widths;
    for (const std::string& h : headings_) widths.push_back(h.size());
    for (const auto& r : rows_) {
        for (std::size_t i = 0; i < r.size(); ++i) widths[i] = std::max(widths[i], r[i].size());
    }
    const auto line = [&](const std::vector<std::string>& cells) {
        out << '|';
        for (std::size_t i = 0; i < cells.size(); ++i) {
            out << ' ' << cells[i] << std::string(widths[i] - cells[i].size(), ' ') << " |";
        }
        out << '\n';
    };
    out << "\n### " << title_ << "\n\n";
    line(headings_);
    out << '|';
    // The two extra dashes cover the blanks around each cell.
    for (std::size_t w : widths) out << std::string(w + 2, '-') << '|';
    out << '\n';
    for (const auto& r : rows_) line(r);
    out.flush();
}

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string per_second(double bytes_per_second) {
    const std::string digits = std::to_string(std::llround(bytes_per_second));
    std::string grouped;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        const std::size_t left = digits.size() - i;
        // A comma goes in where the digits left are a multiple of three: 412345 gets one at i = 3.
        // The '-' test keeps -412345 from becoming -,412345.
        if (i > 0 && left % 3 == 0 && digits[i - 1] != '-') grouped.push_back(',');
        grouped.push_back(digits[i]);
    }
    return grouped;
}

} // namespace velmo::bench
