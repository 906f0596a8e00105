// The C++ header from an installed libvelmo: a value record and its number.
#include <cstdio>
#include <string>

#include <velmo.hpp>

int main() {
    const velmo::Record value = velmo::Record::single_value("X", 7.0);
    const auto missing = velmo::Line::open("/nonexistent/velmo-line");
    if (value.value() != 7.0 || missing) {
        std::fprintf(stderr, "consumer++: the installed C++ header misbehaves\n");
        return 1;
    }
    std::printf("consumer++: ok (%s)\n", std::string(velmo::name(velmo::Status::done)).c_str());
    return 0;
}
