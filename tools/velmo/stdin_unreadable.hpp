// SPDX-License-Identifier: MIT
// stdin that could not be read, told apart from stdin that holds no record:
// there are no bytes that another form of the command could take.
#ifndef VELMO_TOOL_STDIN_UNREADABLE_HPP
#define VELMO_TOOL_STDIN_UNREADABLE_HPP

#include "record_file.hpp"

namespace velmo::tool {

class StdinUnreadable : public velmo::records::RecordFileError {
  public:
    using velmo::records::RecordFileError::RecordFileError;
};

} // namespace velmo::tool

#endif
