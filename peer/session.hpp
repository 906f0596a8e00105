// SPDX-License-Identifier: MIT
// What a session of either direction plays with: the device's options, its
// end of the line, its store and its log.
#ifndef VELMO_PEER_SESSION_HPP
#define VELMO_PEER_SESSION_HPP

#include "line_end.hpp"
#include "store.hpp"
#include "virtual_device.hpp"

namespace velmo::peer {

class Session {
  public:
    Session(const Options& options, LineEnd& line, const Store& store, const Log& log)
        : options_(options), line_(line), store_(store), log_(log) {}

  protected:
    const Options& options_;
    LineEnd& line_;
    const Store& store_;
    const Log& log_;
};

} // namespace velmo::peer

#endif
