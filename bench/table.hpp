// SPDX-License-Identifier: MIT
// Tables of figures, printed as Markdown so that they can go into a README
// as they stand.
#ifndef VELMO_BENCH_TABLE_HPP
#define VELMO_BENCH_TABLE_HPP

#include <ostream>
#include <string>
#include <vector>

namespace velmo::bench {

class Table {
  public:
    Table(std::string title, std::vector<std::string> headings);
    void row(std::vector<std::string> cells);
    void print(std::ostream& out) const;

  private:
    std::string title_;
    std::vector<std::string> headings_;
    std::vector<std::vector<std::string>> rows_;
};

// `value` with `decimals` digits after the point.
std::string fixed(double value, int decimals);
// Bytes per second with a thousands separator: "412,345".
std::string per_second(double bytes_per_second);

} // namespace velmo::bench

#endif
