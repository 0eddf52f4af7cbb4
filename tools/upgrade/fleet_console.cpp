/*
 * Shows a fleet's run while it goes on and sums it up at the end, as a table, JSON documents and
 * plain sentences. The Device methods take lock_, update or read the entry of their index and
 * write, so several runs may report at once. On an interactive terminal a block of live lines sits
 * below the log; DeviceLog, DeviceError and Finish clear it before they write, and drawnLines_
 * remembers its height. Finish comes last and does not draw the block again.
 */
#include "tools/upgrade/fleet_console.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "tools/upgrade/rerun_command.h"
#include "tools/upgrade/terminal_output.h"
#include "upgrade/end_texts.h"
#include "workflow/device_address.h"
#include "workflow/log_texts.h"

namespace velmar {
namespace {

// A message of the person's view as lines within 80 columns: each of its lines wrapped on its
// own, the lines a wrap adds indented under it.
std::string Said(std::string_view text) {
  std::string said;
  for (size_t start = 0; start < text.size();) {
    // Without a further line break find gives npos, which min turns into the end of the text. A
    // text that ends in a line break gets no empty line after it, and an empty text gives nothing.
    const size_t end = std::min(text.find('\n', start), text.size());
    said += WrapWords(text.substr(start, end - start), "  ") + "\n";
    start = end + 1;
  }
  return said;
}

// Redraws closer together than this would only load the terminal.
constexpr std::chrono::milliseconds kRedrawPeriod{150};

std::string Fixed(double value, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// Only ever widens: a text already at the width or beyond comes back whole, which also keeps the
// subtraction from wrapping below zero.
std::string Pad(const std::string& text, size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// The cell of the table's outcome column: the step is named for every failure.
std::string OutcomeCell(const DeviceResult& r) {
  std::string cell = DeviceOutcomeName(r);
  // A device that was current, or that a dry run would upgrade, ends without Verified too, but no
  // step failed there, so none is named.
  if (r.ran && !r.current && !r.wouldUpgrade && r.report.outcome != Outcome::Verified)
    cell += std::string(" (") + StepName(r.report.failedAt) + ")";
  return cell;
}

// A negative major number stands for a version that was not learned.
std::string VersionCell(const UpgradeReport& r) {
  return r.versionMajor < 0 ? "-"
                            : std::to_string(r.versionMajor) + "." + std::to_string(r.versionMinor);
}

}  // namespace

std::string FleetTable(const std::vector<DeviceResult>& results) {
  std::vector<std::vector<std::string>> rows = {{"address", "outcome", "bootloader", "seconds"}};
  for (const DeviceResult& r : results) {
    rows.push_back({TargetLabel(r.target), OutcomeCell(r), VersionCell(r.report),
                    r.ran ? Fixed(r.seconds, 1) : "-"});
  }
  // Only the first three columns are measured, heading included. The last one is right-aligned to
  // 7 characters, the length of "seconds": "12.3" gets three spaces before it, and a longer figure
  // sticks out rather than being cut.
  size_t widths[3] = {};
  for (const auto& row : rows)
    for (size_t c = 0; c < 3; ++c) widths[c] = std::max(widths[c], row[c].size());
  std::string text;
  for (const auto& row : rows) {
    for (size_t c = 0; c < 3; ++c) text += Pad(row[c], widths[c] + 2);
    // Seconds right-aligned under their heading.
    text += std::string(row[3].size() < 7 ? 7 - row[3].size() : 0, ' ') + row[3] + "\n";
  }
  return text;
}

nlohmann::ordered_json FleetSummaryJson(const std::vector<DeviceResult>& results, double seconds,
                                        int exitCode, const RolloutSummary& rollout) {
  // The map sorts the outcome names, so the same results give the same document whatever order the
  // devices ended in.
  std::map<std::string, int> counts;
  for (const DeviceResult& r : results) ++counts[DeviceOutcomeName(r)];
  nlohmann::ordered_json outcomes = nlohmann::ordered_json::object();
  for (const auto& [name, count] : counts) outcomes[name] = count;
  // Bounds that were not set, and a stop or record error that did not happen, are written as null,
  // so a reader finds the same keys in each summary. Seconds are rounded to milliseconds: 12.34567
  // becomes 12.346.
  return {
      {"summary",
       {{"devices", results.size()},
        {"outcomes", outcomes},
        {"seconds", std::round(seconds * 1000) / 1000},
        {"exit_code", exitCode},
        {"canary", rollout.canary > 0 ? nlohmann::ordered_json(rollout.canary) : nullptr},
        {"max_failures",
         rollout.maxFailures > 0 ? nlohmann::ordered_json(rollout.maxFailures) : nullptr},
        {"stopped", rollout.stopped == RolloutStop::None
                        ? nullptr
                        : nlohmann::ordered_json(RolloutStopName(rollout.stopped))},
        {"record_error",
         rollout.recordError.empty() ? nullptr : nlohmann::ordered_json(rollout.recordError)}}}};
}

// Builds up to two messages: one when more devices failed than --max-failures allows, one when the
// rollout stopped with devices still waiting. With a bound of 2 and 4 jobs, 5 failures give "3
// more were already running". Neither applying leaves the text empty, which Finish takes as
// nothing to say.
std::string RolloutStopLine(const std::vector<DeviceResult>& results,
                            const RolloutSummary& rollout) {
  const auto notStarted =
      std::count_if(results.begin(), results.end(), [](const DeviceResult& r) { return !r.ran; });
  // With unansweredOk a unit that was not in bootloader mode is not counted, so the number told
  // here leaves out the units the person chose to excuse.
  const auto failed =
      static_cast<size_t>(std::count_if(results.begin(), results.end(), [&](const DeviceResult& r) {
        return r.ran && r.exitCode != kExitDone && !(rollout.unansweredOk && NotInBootloader(r));
      }));
  std::string text;
  // With several at once, the devices running when the Kth failed end their runs, and may
  // fail too: up to K + jobs - 1 in all.
  if (rollout.maxFailures > 0 && failed > rollout.maxFailures)
    text = "velmar-upgrade: " + std::to_string(failed) + " Velmars failed, more than " +
           "--max-failures " + std::to_string(rollout.maxFailures) + ": " +
           std::to_string(failed - rollout.maxFailures) + " more were already running (--jobs " +
           std::to_string(rollout.jobs) + ") when it was reached, and ended their runs\n";
  // A stop that left no device waiting changed nothing, so only the first message, if there is
  // one, is returned.
  if (rollout.stopped == RolloutStop::None || notStarted == 0) return text;
  std::string why;
  switch (rollout.stopped) {
    case RolloutStop::Canary:
      // The canary may be set larger than the fleet; the smaller number is the one that could run.
      why = "the canary failed (" + std::to_string(failed) + " of its " +
            std::to_string(std::min(rollout.canary, results.size())) + ")";
      break;
    case RolloutStop::MaxFailures:
      why = std::to_string(failed) + (failed == 1 ? " Velmar" : " Velmars") +
            " failed (--max-failures " + std::to_string(rollout.maxFailures) + ")";
      break;
    case RolloutStop::Interrupted:
    // None has returned above and does not reach this label.
    case RolloutStop::None:
      why = "interrupted";
      break;
  }
  return text + "velmar-upgrade: rollout stopped: " + why + "; " + std::to_string(notStarted) +
         (notStarted == 1 ? " Velmar" : " Velmars") + " not started, nothing sent to " +
         (notStarted == 1 ? "it\n" : "them\n");
}

std::string FleetSummaryLine(const std::vector<DeviceResult>& results, double seconds) {
  std::map<std::string, int> counts;
  for (const DeviceResult& r : results) ++counts[DeviceOutcomeName(r)];
  std::string line = "velmar-upgrade: " + std::to_string(results.size()) +
                     (results.size() == 1 ? " Velmar in " : " Velmars in ") + Fixed(seconds, 1) +
                     " s:";
  // The first count follows the colon after a space, the later ones after a comma: two outcomes a
  // and b read ": 2 a, 1 b".
  const char* separator = " ";
  for (const auto& [name, count] : counts) {
    line += separator + std::to_string(count) + " " + name;
    separator = ", ";
  }
  return line + "\n";
}

// Members are initialised in the order the class declares them, so options_ has to stay declared
// ahead of log_, whose stream depends on it. With JSON the log goes to stderr, which leaves stdout
// to the documents alone. Labels are made once here; the other methods only read them, also
// outside lock_.
CFleetConsole::CFleetConsole(const std::vector<DeviceTarget>& targets, FleetConsoleOptions options)
    : options_(std::move(options)),
      targets_(targets),
      devices_(targets.size()),
      log_{options_.json ? stderr : stdout} {
  for (const DeviceTarget& t : targets) {
    labels_.push_back(TargetLabel(t));
    labelWidth_ = std::max(labelWidth_, labels_.back().size());
  }
}

// The first failed write closes the stream for good and later texts to it are dropped, so a broken
// output does not end the run. Each text is flushed at once, which keeps stdout and stderr in
// order when both show on one terminal.
void CFleetConsole::Write(Stream& stream, const std::string& text) {
  if (!stream.open || text.empty()) return;
  if (std::fputs(text.c_str(), stream.file) < 0 || std::fflush(stream.file) != 0)
    stream.open = false;
}

// Moves the cursor up over the block, to the first column, and erases from there to the end of the
// screen. This holds only while the cursor still stands right under the block. With nothing drawn
// it must return early, since terminals take a move by 0 as a move by 1 and a log line would be
// lost.
void CFleetConsole::ClearLocked() {
  if (drawnLines_ == 0) return;
  Write(progress_, "\x1b[" + std::to_string(drawnLines_) + "A\r\x1b[J");
  drawnLines_ = 0;
}

std::string CFleetConsole::DeviceLine(size_t index, int columns) const {
  const Device& d = devices_[index];
  const std::string head = Pad(labels_[index], labelWidth_) + "  ";
  const int room = std::max(columns - static_cast<int>(head.size()), 10);
  std::string tail;
  if (d.step == Step::Programming && d.maximum > 0) {
    // The rate counts from the stream's first report: from record 100 to 300 in 4 seconds is 50 a
    // second. In the first quarter second, or when the position is not past the first one, it
    // stays 0 rather than showing a wild figure.
    const double seconds = std::chrono::duration<double>(Clock::now() - d.streamStart).count();
    const double rate = seconds >= 0.25 && d.position > d.firstPosition
                            ? (d.position - d.firstPosition) / seconds
                            : 0;
    tail = RenderProgressBar(d.position, d.maximum, rate, room);
  } else {
    tail = StepName(d.step);
  }
  // Cut one column short of the width, as a line that wrapped would take two rows and ClearLocked
  // would move up too few.
  return (head + tail).substr(0, static_cast<size_t>(std::max(columns - 1, 1)));
}

std::string CFleetConsole::SummaryLine() const {
  std::map<std::string, int> ended;
  int running = 0, waiting = 0, done = 0;
  uint64_t position = 0, maximum = 0;
  for (const Device& d : devices_) {
    if (d.state == Device::State::Running) ++running;
    if (d.state == Device::State::Waiting) ++waiting;
    if (d.state == Device::State::Ended) {
      ++done;
      ++ended[d.outcome];
    }
    // Only streams under way are summed, weighted by their records: 50 of 100 and 150 of 400 show
    // 40%. A device that ends leaves both sums, so the figure can fall while the fleet advances.
    if (d.state == Device::State::Running && d.step == Step::Programming) {
      position += d.position;
      maximum += d.maximum;
    }
  }
  std::string text = std::to_string(done) + " of " + std::to_string(devices_.size()) + " done";
  for (const auto& [name, count] : ended) text += ", " + std::to_string(count) + " " + name;
  text += "; " + std::to_string(running) + " running, " + std::to_string(waiting) + " waiting";
  if (maximum > 0) text += "; streams at " + Fixed(100.0 * position / maximum, 0) + "%";
  return text;
}

// The caller holds lock_. When not interactive, or without progress, nothing is drawn, drawnLines_
// stays 0 and ClearLocked does nothing.
void CFleetConsole::DrawLocked() {
  if (!options_.interactive || !options_.showProgress) return;
  const int columns = TerminalColumns(progress_.file);
  const int rows = TerminalRows(progress_.file);
  std::vector<size_t> running;
  for (size_t i = 0; i < devices_.size(); ++i)
    if (devices_[i].state == Device::State::Running) running.push_back(i);
  std::string text;
  int lines = 0;
  // The live lines and the summary leave at least one row of the log in view.
  if (static_cast<int>(running.size()) + 2 <= rows) {
    for (size_t i : running) {
      text += DeviceLine(i, columns) + "\n";
      ++lines;
    }
  }
  text += SummaryLine().substr(0, static_cast<size_t>(std::max(columns - 1, 1))) + "\n";
  ++lines;
  // The new text is complete before the old block goes, so the gap between erasing and writing
  // stays short. drawnLines_ must match the line breaks in the text, or the next clear leaves
  // remains or eats the log.
  ClearLocked();
  Write(progress_, text);
  drawnLines_ = lines;
  lastDraw_ = Clock::now();
}

void CFleetConsole::DeviceStarted(size_t index) {
  std::scoped_lock guard(lock_);
  devices_[index].state = Device::State::Running;
  DrawLocked();
}

// Reads only options_, so DeviceLog can call it before taking lock_.
std::string CFleetConsole::RecoverCommand(const std::vector<DeviceTarget>& targets,
                                          bool restartRollout) const {
  return RerunCommand(options_.program, targets, options_.kept,
                      {.resume = true, .restartRollout = restartRollout});
}

void CFleetConsole::DeviceLog(size_t index, std::string_view line) {
  // The log's lines end in CR LF; the version line's own CR LF leaves a line of one space,
  // which says nothing here. A line too long for 80 columns goes on below under its start,
  // after its device's address as every line of the log.
  const std::string head = labels_[index] + ": ";
  // The command to type is laid out already: a break of its own would not run when pasted.
  const bool command = line == texts::kStaysInBootloader;
  // While runs go on it is still open whether a stop will be recorded, so rolloutMayStop decides
  // about --restart-rollout here; Finish knows and uses stopRecorded.
  const std::string shown = CommandLineLogLine(
      line, CommandLogLines(RecoverCommand({targets_[index]}, options_.rolloutMayStop),
                            kLineWidth - head.size()));
  std::string text;
  size_t start = 0;
  while (start <= shown.size()) {
    const size_t end = std::min(shown.find("\r\n", start), shown.size());
    const std::string_view piece = std::string_view(shown).substr(start, end - start);
    if (piece.empty() || piece.find_first_not_of(' ') != std::string_view::npos) {
      const size_t lead = std::min(piece.find_first_not_of(' '), piece.size());
      // The room is what the address leaves: a head of 12 characters leaves 68 of 80 columns.
      // Added lines stand two further in than the piece itself, so one indented by 4 goes on at 6.
      const std::string wrapped =
          head.size() + piece.size() <= kLineWidth || command
              ? std::string(piece)
              : WrapWords(piece, std::string(lead + 2, ' '), kLineWidth - head.size());
      for (size_t from = 0; from <= wrapped.size();) {
        const size_t to = std::min(wrapped.find('\n', from), wrapped.size());
        text.append(head).append(wrapped, from, to - from).append("\n");
        from = to + 1;
      }
    }
    start = end + 2;
  }
  // The text was put together outside the lock and goes out in one write, so lines of two devices
  // do not mix. ClearLocked resets drawnLines_, hence the note beforehand of whether a block has
  // to come back.
  std::scoped_lock guard(lock_);
  const bool drawn = drawnLines_ > 0;
  ClearLocked();
  Write(log_, text);
  if (drawn) DrawLocked();
}

// An error is written whatever showProgress says; only the redraw depends on it.
void CFleetConsole::DeviceError(size_t index, std::string_view text) {
  std::scoped_lock guard(lock_);
  ClearLocked();
  Write(progress_, "velmar-upgrade: " + labels_[index] + ": " + std::string(text) + "\n");
  DrawLocked();
}

void CFleetConsole::DeviceProgress(size_t index, Step step, uint32_t position, uint32_t maximum) {
  std::scoped_lock guard(lock_);
  Device& d = devices_[index];
  d.step = step;
  // Other steps are only noted and appear with the next draw.
  if (step != Step::Programming || maximum == 0) return;
  const auto now = Clock::now();
  if (!d.streaming) {
    d.streaming = true;
    d.streamStart = now;
    d.firstPosition = position;
  }
  d.position = position;
  d.maximum = maximum;
  if (options_.interactive) {
    // lastDraw_ is shared by the whole fleet, so many devices reporting at once still cause one
    // redraw per period. A skipped one loses nothing: the position is stored already.
    if (now - lastDraw_ >= kRedrawPeriod) DrawLocked();
    return;
  }
  if (!options_.showProgress) return;
  const double fraction = std::min(1.0, static_cast<double>(position) / maximum);
  // One line per tenth reached: 250 of 1000 gives tenth 2, 290 is silent and 350 prints again. The
  // test is for a change, so a stream sent back into an earlier tenth prints too.
  const int tenth = static_cast<int>(fraction * 10);
  if (tenth == d.lastTenth) return;
  d.lastTenth = tenth;
  Write(progress_, labels_[index] + ": progress: " + std::to_string(position) + "/" +
                       std::to_string(maximum) + " records (" + Fixed(fraction * 100, 0) + "%)\n");
}

void CFleetConsole::DeviceEnded(size_t index, const DeviceResult& result) {
  std::scoped_lock guard(lock_);
  Device& d = devices_[index];
  d.state = Device::State::Ended;
  d.outcome = DeviceOutcomeName(result);
  if (options_.json) {
    // The settings differ between devices only in address and port; the rest is the run's, as is
    // the image.
    const RunSettings settings{.address = DottedAddress(result.target.address),
                               .port = result.target.port,
                               .programFrame = options_.programFrame,
                               .adaptive = options_.adaptive,
                               .dryRun = options_.dryRun};
    const auto document = DeviceJson(result, settings, options_.image, result.exitCode);
    // One compact document a line, written whole, so a reader can parse line by line.
    Write(stdout_, document.dump() + "\n");
  }
  DrawLocked();
}

// The person gets the text wrapped, the log gets it as it is. The caller holds lock_.
void CFleetConsole::SayLocked(const std::string& text) {
  Write(progress_, Said(text));
  if (options_.log != nullptr) options_.log->Line({}, text);
}

// Call it once the runs have ended: a later DeviceEnded would draw the live block again below the
// closing words.
void CFleetConsole::Finish(const std::vector<DeviceResult>& results, double seconds, int exitCode,
                           const RolloutSummary& rollout) {
  std::scoped_lock guard(lock_);
  ClearLocked();
  // With JSON, stdout carries the summary document as its last line, and the table moves to the
  // progress stream, where it is left out when progress is off.
  if (options_.json) {
    Write(stdout_, FleetSummaryJson(results, seconds, exitCode, rollout).dump() + "\n");
    if (options_.showProgress) Write(progress_, FleetTable(results));
  } else {
    Write(stdout_, FleetTable(results));
  }
  if (options_.log != nullptr) options_.log->Line({}, FleetTable(results));
  // As a single run's last word, each device that did not get what was asked says what its
  // Velmar is left with, --quiet or not; then one command recovers those left erased.
  std::vector<DeviceTarget> erased;
  for (size_t i = 0; i < results.size(); ++i) {
    const std::string label = TargetLabel(results[i].target);
    const std::string end = results[i].ran
                                ? FleetDeviceEnd(label, results[i].report,
                                                 results[i].current || results[i].wouldUpgrade)
                                : label + ": not started: nothing was sent to the Velmar";
    if (!end.empty()) SayLocked("velmar-upgrade: " + end);
    if (results[i].ran && !results[i].current && results[i].report.outcome != Outcome::Verified &&
        LeftWith(results[i].report) != nullptr)
      erased.push_back(results[i].target);
  }
  if (!erased.empty()) {
    const std::string command = RecoverCommand(erased, rollout.stopRecorded);
    // Written past Said, whose wrapping could break the command where a shell would not join it
    // again. The log takes the command on a single line.
    Write(progress_, std::string(erased.size() == 1
                                     ? "  It stays in bootloader mode; to recover it, run\n"
                                     : "  They stay in bootloader mode; to recover them, run\n") +
                         CommandLines(command));
    if (options_.log != nullptr)
      options_.log->Line(
          {}, std::string(erased.size() == 1 ? "  It stays in bootloader mode; to recover it, run"
                                             : "  They stay in bootloader mode; to recover them, "
                                               "run") +
                  "\n    " + command);
    // Typed, it lifts the stop for this firmware: the person should know before typing it.
    if (rollout.stopRecorded)
      SayLocked(
          "  (--restart-rollout: the record holds this firmware's rollout stopped; this run "
          "starts it again, for later runs too.)");
  }
  if (const std::string stop = RolloutStopLine(results, rollout); !stop.empty()) SayLocked(stop);
  if (!rollout.recordError.empty())
    SayLocked("velmar-upgrade: --report: " + rollout.recordError +
              ": the record lacks rows of this run; a run that reads it contacts the units it "
              "does not name again");
  // The person's view ends with the count, also when stdout goes to a file; the log's, always.
  const std::string summary = FleetSummaryLine(results, seconds);
  if (options_.showProgress) Write(progress_, Said(summary));
  if (options_.log != nullptr) options_.log->Line({}, summary);
}

}  // namespace velmar
