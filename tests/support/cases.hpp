// SPDX-License-Identifier: MIT
// Test support: names parameterised cases by their `label` field.
#ifndef VELMO_TEST_CASES_HPP
#define VELMO_TEST_CASES_HPP

#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace velmo::test {

// Prints a case by its label, so that test names and failure messages show
// the label instead of the case's raw bytes. Bring it into the namespace of
// the case type with `using velmo::test::PrintTo;`.
template <class Case>
requires requires(const Case& c) { c.label; }
void PrintTo(const Case& c, std::ostream* out) { *out << c.label; }

struct ByLabel {
    template <class Case> std::string operator()(const testing::TestParamInfo<Case>& p) const {
        return p.param.label;
    }
};

} // namespace velmo::test

#endif
