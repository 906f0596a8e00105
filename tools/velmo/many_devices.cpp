// SPDX-License-Identifier: MIT
// One command on many devices at once.
#include "many_devices.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sys/ioctl.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "core_outcome.hpp"
#include "hardware_line.hpp"
#include "json.hpp"
#include "kinds.hpp"
#include "network/remote_error.hpp"
#include "payload_pace.hpp"
#include "terminal.hpp"

namespace velmo::tool {

namespace {

using Clock = std::chrono::steady_clock;

// How often the waiting thread looks at the workers: how soon a Ctrl-C is
// passed on to them, and the finest step of the progress lines.
constexpr auto kTick = std::chrono::milliseconds(50);
constexpr std::size_t kDefaultRows = 24;

// ---- Outcomes ----------------------------------------------------------------

// The result of one device, in one word for the table and for scripts: the
// name of the class of the exit code the command on that device alone would
// have had, from the core's table of outcomes.
const char* result_word(int exit_code) { return core::outcome_of_exit(exit_code).name.data(); }

// A message about one device, naming it once: a message that starts with
// the device's name already names it.
std::string about(const std::string& device, const std::string& message) {
    if (message.rfind(device, 0) == 0) return message;
    return device + ": " + message;
}

struct Outcome {
    int exit_code = kExitOk;
    std::string message; // empty when it succeeded
    double seconds = 0;
    std::chrono::system_clock::time_point started{};
};

std::size_t cores() { return std::max(1u, std::thread::hardware_concurrency()); }

int interrupted_exit_code() { return kExitInterrupted - SIGINT + interrupting_signal(); }

// ---- One device's output -----------------------------------------------------

enum class Phase { Opening, Waiting, Working, Finished };

// What a progress line shows of one device.
struct Snapshot {
    Phase phase = Phase::Opening;
    bool in_record = false;
    ProgressFigures record;
    std::size_t records = 0;
    Outcome outcome;
};

// What one device's transfer tells, kept for the progress lines, the
// summary and --json. The device's thread writes it; the waiting thread
// reads it.
class DeviceOutput final : public TransferOutput {
  public:
    DeviceOutput(const DeviceTarget& target, const SetSettings& settings, bool live,
                 PayloadPace* pace)
        : target_(target), shown_(kinds::visible(target.device)), settings_(settings), live_(live),
          writer_(pace) {}

    // A record shows from its payload on, as the progress bar of one device
    // does: before it, a record received has no name yet.
    void progress(RecordView record) override {
        writer_.progress(record);
        if (record.status() != Status::sending_data && record.status() != Status::receiving_data) {
            return;
        }
        const std::lock_guard lock(mutex_);
        phase_ = Phase::Working;
        if (!in_payload_) {
            in_payload_ = true;
            payload_started_ = Clock::now();
            figures_.name =
                record.name().empty() ? std::string(kinds::kNoName) : kinds::visible(record.name());
            figures_.total = record.length();
        }
        const auto at = static_cast<uint64_t>(std::max(record.transmitted(), 0));
        figures_.done = at >= figures_.total ? figures_.total : at + 1;
    }
    void record_ended(bool) override {
        writer_.ended();
        const std::lock_guard lock(mutex_);
        in_payload_ = false;
        figures_ = {};
    }
    bool replace(RecordView) override { return settings_.replace; }
    void waiting(bool waiting) override {
        writer_.ended();
        const std::lock_guard lock(mutex_);
        phase_ = waiting ? Phase::Waiting : Phase::Working;
    }
    void say(const std::string& line) override {
        if (!live_ && !settings_.quiet)
            std::fprintf(stderr, "%s: %s\n", shown_.c_str(), line.c_str());
    }
    void warn(const std::string& message) override {
        {
            const std::lock_guard lock(mutex_);
            notes_.push_back(message);
        }
        if (!live_) print_error(about(shown_, message));
    }
    void sent(RecordView record, bool replaced) override {
        const std::lock_guard lock(mutex_);
        if (replaced) {
            ++records_;
            bytes_ += record.payload().size();
        }
        json_records_.push_back(sent_json(record, replaced));
    }
    void received(RecordView record, const std::optional<std::filesystem::path>& file,
                  std::string_view check) override {
        const std::lock_guard lock(mutex_);
        ++(file ? records_ : not_written_);
        if (file) bytes_ += record.payload().size();
        json_records_.push_back(received_json(record, file, check));
    }
    void value(RecordView record, double number) override {
        if (settings_.json) return;
        char text[32];
        std::snprintf(text, sizeof text, "%g", number);
        const std::string line = shown_ + ": " + kinds::visible(record.name()) + " = " + text;
        if (live_ && isatty(STDOUT_FILENO) == 1) {
            // Printed now, it would move the progress lines on the same terminal.
            const std::lock_guard lock(mutex_);
            values_.push_back(line);
            return;
        }
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }

    void resumed(std::size_t number) override {
        const std::lock_guard lock(mutex_);
        resumed_at_.push_back(number);
        // Said as it happens without the progress lines, else after them.
        if (live_) notes_.push_back("resumed at record " + std::to_string(number));
    }

    void finish(Outcome outcome) {
        writer_.ended();
        const std::lock_guard lock(mutex_);
        if (outcome.exit_code == kExitFailed && outcome.message.empty()) {
            outcome.message = std::to_string(not_written_) +
                              (not_written_ == 1 ? " record was" : " records were") +
                              " not written";
        }
        outcome_ = std::move(outcome);
        phase_ = Phase::Finished;
    }
    bool finished() const {
        const std::lock_guard lock(mutex_);
        return phase_ == Phase::Finished;
    }
    Snapshot snapshot() const {
        const std::lock_guard lock(mutex_);
        Snapshot s{phase_, in_payload_, figures_, records_, outcome_};
        if (in_payload_) {
            s.record = payload_figures(figures_.name, figures_.done, figures_.total,
                                       Clock::now() - payload_started_, false);
        }
        return s;
    }
    // What could not be told while the progress lines were drawn.
    std::vector<std::string> held_notes() const {
        const std::lock_guard lock(mutex_);
        return live_ ? notes_ : std::vector<std::string>{};
    }
    std::vector<std::string> held_values() const {
        const std::lock_guard lock(mutex_);
        return values_;
    }
    std::string json() const {
        const std::lock_guard lock(mutex_);
        const bool ok = outcome_.exit_code == kExitOk;
        return json::object({{"device", target_.device},
                             {"name", target_.name},
                             {"result", std::string(result_word(outcome_.exit_code))},
                             {"exit_code", int64_t{outcome_.exit_code}},
                             {"message", ok ? json::Value(nullptr) : json::Value(outcome_.message)},
                             {"seconds", std::round(outcome_.seconds * 1000) / 1000},
                             {"dir", target_.dir.empty() ? json::Value(nullptr)
                                                         : json::Value(target_.dir.string())},
                             {"records", json::Raw{json::array_of(json_records_)}}});
    }
    const std::string& shown() const { return shown_; }
    RoundLine round_line() const {
        const std::lock_guard lock(mutex_);
        return {target_.name,     target_.serial,     target_.device,      records_,
                bytes_,           outcome_.exit_code, resumed_at_,         outcome_.started,
                outcome_.seconds, outcome_.message,   target_.dir.string()};
    }

  private:
    const DeviceTarget& target_;
    const std::string shown_;
    const SetSettings& settings_;
    const bool live_;
    PayloadWriter writer_; // the device's thread's alone
    mutable std::mutex mutex_;
    Phase phase_ = Phase::Opening;
    bool in_payload_ = false;
    Clock::time_point payload_started_{};
    ProgressFigures figures_;
    std::size_t records_ = 0;
    std::size_t not_written_ = 0;
    uint64_t bytes_ = 0;
    std::vector<std::size_t> resumed_at_;
    std::vector<std::string> notes_;
    std::vector<std::string> values_;
    std::vector<std::string> json_records_;
    Outcome outcome_;
};

using Outputs = std::vector<std::unique_ptr<DeviceOutput>>;

// ---- The progress lines ------------------------------------------------------

std::size_t terminal_rows(int fd) {
    winsize size{};
    if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_row > 0) return size.ws_row;
    return kDefaultRows;
}

// At most `width` characters of `text`; a longer one keeps its end, which
// tells ports apart (the serial number, the port number), after a '~'.
std::string fitted_end(const std::string& text, std::size_t width) {
    if (text.size() <= width) return text + std::string(width - text.size(), ' ');
    if (width == 0) return {};
    return "~" + text.substr(text.size() - (width - 1));
}

std::string records_done(std::size_t records, Direction direction) {
    return std::to_string(records) + (records == 1 ? " record " : " records ") +
           (direction == Direction::Send ? "sent" : "received");
}

// What the line of a device says after its name, at most `room` wide.
std::string state_text(const Snapshot& s, Direction direction, std::size_t room) {
    std::string text;
    switch (s.phase) {
    case Phase::Opening:
        text = "opening";
        break;
    case Phase::Waiting:
        text = "waiting for the device";
        break;
    case Phase::Working:
        if (s.in_record) return progress_line(s.record, room + 1);
        text = records_done(s.records, direction);
        break;
    case Phase::Finished:
        text = std::string(result_word(s.outcome.exit_code)) + ", " +
               records_done(s.records, direction);
        break;
    }
    return text.substr(0, room);
}

// "+ 40 more: 12 finished, 28 going" for the devices past the screen's end.
std::string more_line(const std::vector<Snapshot>& rest) {
    const auto finished = static_cast<std::size_t>(std::count_if(
        rest.begin(), rest.end(), [](const Snapshot& s) { return s.phase == Phase::Finished; }));
    return "+ " + std::to_string(rest.size()) + " more: " + std::to_string(finished) +
           " finished, " + std::to_string(rest.size() - finished) + " going";
}

// The progress lines on stderr, redrawn in place: the cursor goes up over
// the lines drawn last, and each line is drawn and cleared to its end.
class LiveLines {
  public:
    LiveLines(bool enabled, Direction direction) : enabled_(enabled), direction_(direction) {}

    void draw_if_due(const Outputs& outputs) {
        if (!enabled_ || !limiter_.should_draw(Clock::now())) return;
        const std::size_t columns = terminal_columns(STDERR_FILENO);
        const std::size_t rows = terminal_rows(STDERR_FILENO);
        const std::size_t room = std::max<std::size_t>(columns, 2) - 1;
        std::vector<Snapshot> snapshots;
        std::size_t widest = 0;
        for (const auto& out : outputs) {
            snapshots.push_back(out->snapshot());
            widest = std::max(widest, out->shown().size());
        }
        const std::size_t name_width = std::min(widest, std::max<std::size_t>(room / 3, 8));
        // The lines fit on the screen with the cursor's line below them.
        const std::size_t most = std::max<std::size_t>(rows, 3) - 1;
        const std::size_t shown = outputs.size() <= most ? outputs.size() : most - 1;
        std::string frame = up_over_the_last();
        for (std::size_t i = 0; i < shown; ++i) {
            const std::size_t state_room = room > name_width + 2 ? room - name_width - 2 : 0;
            frame += "\r" + fitted_end(outputs[i]->shown(), name_width) + "  " +
                     state_text(snapshots[i], direction_, state_room) + "\033[K\n";
        }
        if (shown < outputs.size()) {
            const std::vector<Snapshot> rest(snapshots.begin() + static_cast<long>(shown),
                                             snapshots.end());
            frame += "\r" + more_line(rest).substr(0, room) + "\033[K\n";
        }
        drawn_ = shown + (shown < outputs.size() ? 1 : 0);
        std::fputs(frame.c_str(), stderr);
        std::fflush(stderr);
    }

    // A line of its own above the progress lines, which the next draw puts
    // back below it.
    void note(const std::string& line) {
        clear();
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
    }

    // Takes the lines away; the summary goes in their place.
    void clear() {
        if (!enabled_ || drawn_ == 0) return;
        std::fputs((up_over_the_last() + "\r\033[J").c_str(), stderr);
        std::fflush(stderr);
        drawn_ = 0;
    }

  private:
    std::string up_over_the_last() const {
        return drawn_ == 0 ? std::string() : "\033[" + std::to_string(drawn_) + "A";
    }
    bool enabled_;
    Direction direction_;
    RedrawLimiter limiter_;
    std::size_t drawn_ = 0;
};

// ---- The workers -------------------------------------------------------------

Outcome attempt(const DeviceWork& work, const DeviceTarget& target, DeviceOutput& out) {
    const auto started = Clock::now();
    Outcome outcome;
    outcome.started = std::chrono::system_clock::now();
    try {
        if (!work(target, out)) outcome.exit_code = kExitFailed;
    } catch (...) {
        const RoundOutcome failed = outcome_of(std::current_exception());
        outcome.exit_code = failed.exit_code;
        outcome.message = failed.message;
    }
    outcome.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    return outcome;
}

// A thread per device. Ctrl-C reaches one thread of the process; the
// waiting thread passes it on to each worker still going, again on every
// tick, so that a read that began just after a worker last looked at the
// flag ends too.
class Workers {
  public:
    // `on_end` (may be empty) hears of each round as it ends, on its thread,
    // before the report does.
    using RoundEnded = std::function<void(const DeviceTarget& target, int exit_code)>;
    Workers(const Outputs& outputs, const DeviceWork& work, ReportFile* report,
            RoundEnded on_end = {})
        : outputs_(outputs), work_(work), report_(report), on_end_(std::move(on_end)) {}

    // The round of output `i` (of `target`) on a thread of its own, which
    // begins once begin() was called.
    void add(std::size_t i, const DeviceTarget& target) {
        DeviceOutput& out = *outputs_[i];
        try {
            std::thread thread([this, &target, &out] {
                started_.wait();
                ended(target, out, attempt(work_, target, out));
            });
            threads_.push_back({i, std::move(thread)});
        } catch (const std::system_error& e) {
            ended(target, out, {kExitFailed, std::string("cannot start its thread: ") + e.what()});
        }
    }
    void begin() { started_.count_down(); }
    ~Workers() {
        for (Worker& worker : threads_) worker.thread.join();
    }
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // Waits a tick at most; true when every worker has finished.
    bool wait_a_tick() {
        std::unique_lock lock(mutex_);
        return all_finished_.wait_for(lock, kTick, [this] { return finished_ == outputs_.size(); });
    }
    std::size_t finished() {
        const std::lock_guard lock(mutex_);
        return finished_;
    }

    void pass_on_the_interrupt() {
        for (Worker& worker : threads_) {
            if (!outputs_[worker.index]->finished()) {
                pthread_kill(worker.thread.native_handle(), interrupting_signal());
            }
        }
    }

  private:
    void ended(const DeviceTarget& target, DeviceOutput& out, Outcome outcome) {
        const int exit_code = outcome.exit_code;
        out.finish(std::move(outcome));
        if (on_end_) on_end_(target, exit_code);
        if (report_ != nullptr) report_->write(out.round_line());
        const std::lock_guard lock(mutex_);
        ++finished_;
        all_finished_.notify_one();
    }
    struct Worker {
        std::size_t index; // of its device among the outputs
        std::thread thread;
    };
    const Outputs& outputs_;
    const DeviceWork& work_;
    ReportFile* report_;
    RoundEnded on_end_;
    std::vector<Worker> threads_;
    std::mutex mutex_;
    std::condition_variable all_finished_;
    std::size_t finished_ = 0;
    // The workers begin once every thread exists: a thread that starts
    // working at once competes with the making of the next ones, which then
    // takes several times as long.
    std::latch started_{1};
};

// ---- The summary -------------------------------------------------------------

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
}

// `text` cut to `width` columns from the left, its end kept: the end of a
// stable name (the port's number) tells two devices apart.
std::string fitted_left(const std::string& text, std::size_t width) {
    if (text.size() <= width || width == 0) return text;
    return "~" + text.substr(text.size() - (width - 1));
}

// The columns' widths: each as wide as its widest entry, the device's cut
// so that a row fits the terminal (forty columns and more).
struct TableWidths {
    std::size_t device, result, records, time;
};

TableWidths table_widths(const std::vector<std::vector<std::string>>& rows, std::size_t columns) {
    TableWidths w{0, 0, 0, 0};
    for (const auto& r : rows) {
        w.device = std::max(w.device, r[0].size());
        w.result = std::max(w.result, r[1].size());
        w.records = std::max(w.records, r[2].size());
        w.time = std::max(w.time, r[3].size());
    }
    // /dev/ttyUSB12 and /dev/pts/123 stay whole.
    constexpr std::size_t kShortestDevice = 12;
    const std::size_t rest = 3 + w.result + w.records + w.time; // and the blanks between
    const std::size_t room = columns > rest + 1 ? columns - 1 - rest : 0;
    w.device = std::min(w.device, std::max(room, kShortestDevice));
    return w;
}

void print_table(const Outputs& outputs) {
    std::vector<std::vector<std::string>> rows = {{"device", "result", "records", "time"}};
    for (const auto& out : outputs) {
        const Snapshot s = out->snapshot();
        rows.push_back({out->shown(), result_word(s.outcome.exit_code), std::to_string(s.records),
                        seconds_text(s.outcome.seconds)});
    }
    const TableWidths w = table_widths(rows, terminal_columns(STDERR_FILENO));
    for (const auto& r : rows) {
        std::fprintf(stderr, "%-*s %-*s %*s %*s\n", static_cast<int>(w.device),
                     fitted_left(r[0], w.device).c_str(), static_cast<int>(w.result), r[1].c_str(),
                     static_cast<int>(w.records), r[2].c_str(), static_cast<int>(w.time),
                     r[3].c_str());
    }
}

void print_summary(const Outputs& outputs, const SetSettings& settings) {
    // Only a watch ends with none: no table of nothing.
    if (outputs.empty()) {
        if (!settings.quiet) std::fprintf(stderr, "no device was plugged in\n");
        return;
    }
    for (const auto& out : outputs) {
        for (const std::string& line : out->held_values()) std::printf("%s\n", line.c_str());
    }
    std::fflush(stdout);
    if (!settings.quiet) print_table(outputs);
    std::size_t succeeded = 0;
    for (const auto& out : outputs) {
        for (const std::string& note : out->held_notes()) print_error(about(out->shown(), note));
        const Snapshot s = out->snapshot();
        if (s.outcome.exit_code == kExitOk) {
            ++succeeded;
        } else if (!s.outcome.message.empty()) {
            print_error(about(out->shown(), s.outcome.message));
        }
    }
    if (!settings.quiet) {
        std::fprintf(stderr, "%zu of %zu devices succeeded\n", succeeded, outputs.size());
    }
    if (settings.json) {
        for (const auto& out : outputs) std::printf("%s\n", out->json().c_str());
        std::fflush(stdout);
    }
}

int exit_status(const Outputs& outputs) {
    if (interrupted()) return interrupted_exit_code();
    const bool all_ok = std::all_of(outputs.begin(), outputs.end(), [](const auto& out) {
        return out->snapshot().outcome.exit_code == kExitOk;
    });
    return all_ok ? kExitOk : kExitFailed;
}

// Waits until every round has ended, passing Ctrl-C on to them and keeping
// the progress lines drawn meanwhile.
void wait_for_every_round(Workers& workers, LiveLines& lines, const Outputs& outputs) {
    while (!workers.wait_a_tick()) {
        if (interrupted()) workers.pass_on_the_interrupt();
        lines.draw_if_due(outputs);
    }
}

// The progress lines give way to the summary; the exit status of the set.
int summed_up(LiveLines& lines, const Outputs& outputs, const SetSettings& settings) {
    lines.clear();
    print_summary(outputs, settings);
    return exit_status(outputs);
}

} // namespace

RoundOutcome outcome_of(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Interrupted& i) {
        return {interrupted_exit_code(), i.message};
    } catch (const LineFailure& e) {
        return {hardware::exit_code(e.problem.failure_class), hardware::to_text(e.problem)};
    } catch (const network::RemoteError& e) {
        return {network::exit_code(e.failure()), e.what()};
    } catch (const Warned& e) {
        return {kExitWarned, e.what()};
    } catch (const std::exception& e) {
        return {kExitFailed, e.what()};
    }
}

int run_on_every_device(const std::vector<DeviceTarget>& targets, const SetSettings& settings,
                        const DeviceWork& work) {
    const bool live = progress_wanted(settings.quiet);
    PayloadPace pace(cores());
    Outputs outputs;
    for (const DeviceTarget& target : targets) {
        outputs.push_back(std::make_unique<DeviceOutput>(target, settings, live, &pace));
    }
    LiveLines lines(live, settings.direction);
    {
        Workers workers(outputs, work, settings.report);
        for (std::size_t i = 0; i < targets.size(); ++i) workers.add(i, targets[i]);
        workers.begin();
        wait_for_every_round(workers, lines, outputs);
    }
    return summed_up(lines, outputs, settings);
}

int run_as_devices_come(DeviceArrivals& arrivals, const SetSettings& settings,
                        const DeviceWork& work) {
    const bool live = progress_wanted(settings.quiet);
    PayloadPace pace(cores());
    std::deque<DeviceTarget> targets; // a target keeps its place: its round refers to it
    Outputs outputs;
    LiveLines lines(live, settings.direction);
    {
        Workers workers(outputs, work, settings.report,
                        [&arrivals](const DeviceTarget& target, int exit_code) {
                            arrivals.ended(target, exit_code);
                        });
        workers.begin();
        while (!interrupted() && !arrivals.done()) {
            for (DeviceTarget& target : arrivals.arrived(kTick)) {
                targets.push_back(std::move(target));
                outputs.push_back(
                    std::make_unique<DeviceOutput>(targets.back(), settings, live, &pace));
                workers.add(outputs.size() - 1, targets.back());
            }
            for (const std::string& device : arrivals.left_alone()) {
                if (settings.quiet) continue;
                lines.note(kinds::visible(device) +
                           ": plugged in again, left alone (--once: one round a device)");
            }
            lines.draw_if_due(outputs);
        }
        wait_for_every_round(workers, lines, outputs);
    }
    return summed_up(lines, outputs, settings);
}

} // namespace velmo::tool
