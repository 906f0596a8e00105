// Test support: names parameterised cases by their `label` field.
#ifndef VELMO_TEST_CASES_HPP
#define VELMO_TEST_CASES_HPP

#include <string>

#include <gtest/gtest.h>

namespace velmo::test {

struct ByLabel {
    template <class Case> std::string operator()(const testing::TestParamInfo<Case>& p) const {
        return p.param.label;
    }
};

} // namespace velmo::test

#endif
