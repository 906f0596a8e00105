// The header the tool's and the hardware tests still include for the test
// kit's byte helpers, until they move to support/bytes.hpp.
#ifndef VELMO_TEST_HEX_HPP
#define VELMO_TEST_HEX_HPP

#include "support/bytes.hpp"

#endif
