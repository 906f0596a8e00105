// SPDX-License-Identifier: MIT
// Trace lines: dump lines and event lines, written as the bytes come.
#include "trace/trace.hpp"

#include <cstdio>

namespace velmo::trace {

namespace {

constexpr std::size_t kBytesPerLine = 16;
constexpr const char* kEventTag = "==";
constexpr int kTagWidth = 6; // "device"

std::string padded_tag(const char* tag) {
    std::string t = tag;
    // Pads or cuts to six columns, so "==" gets four spaces and "host" two, and the text after the
    // tag lines up.
    t.resize(kTagWidth, ' ');
    return t;
}

} // namespace

Trace::Trace(std::ostream& out, Clock::time_point start) : out_(out), start_(start) {}

Trace::~Trace() {
    // Bytes that completed no event may still be waiting in the dump, and this is their last
    // chance to be written.
    std::lock_guard lock(mutex_);
    flush_dump();
    out_.flush();
}

std::string Trace::stamp(Clock::time_point at) const {
    const double seconds = std::chrono::duration<double>(at - start_).count();
    char text[32];
    // A time before the start is written as 0.000000, never as a negative stamp.
    std::snprintf(text, sizeof text, "%10.6f", seconds < 0 ? 0.0 : seconds);
    return text;
}

// Callers hold mutex_. An empty dump writes nothing, so it can be called ahead of any other line.
void Trace::flush_dump() {
    if (dump_.empty()) return;
    std::string line = stamp(dump_at_) + " " + padded_tag(side_name(dump_side_));
    char hex[4];
    for (uint8_t b : dump_) {
        std::snprintf(hex, sizeof hex, " %02x", b);
        line += hex;
    }
    out_ << line << '\n';
    dump_.clear();
}

void Trace::write_event(const std::string& text, Clock::time_point at) {
    out_ << stamp(at) << ' ' << padded_tag(kEventTag) << ' ' << text << '\n';
}

void Trace::byte(Side from, uint8_t value, Clock::time_point at) {
    std::lock_guard lock(mutex_);
    // The check comes before the byte is added: a 17th byte from one side closes the full line and
    // begins the next, which is stamped with that byte's own time.
    if (!dump_.empty() && (from != dump_side_ || dump_.size() == kBytesPerLine)) flush_dump();
    if (dump_.empty()) {
        dump_side_ = from;
        dump_at_ = at;
    }
    // Added before the decoder's events are written, so the byte that completes an event stands
    // above it.
    dump_.push_back(value);
    const std::vector<std::string> events = decoder_.feed(from, value);
    if (events.empty()) return;
    flush_dump();
    for (const std::string& e : events) write_event(e, at);
    out_.flush();
}

void Trace::idle() {
    std::lock_guard lock(mutex_);
    flush_dump();
    out_.flush();
}

void Trace::comment(const std::string& text) {
    std::lock_guard lock(mutex_);
    flush_dump();
    out_ << "# " << text << '\n';
    out_.flush();
}

void Trace::failure(const std::string& text, Clock::time_point at) {
    std::lock_guard lock(mutex_);
    flush_dump();
    write_event("failure: " + text, at);
    decoder_.reset();
    out_.flush();
}

} // namespace velmo::trace
