#include "upgrade/end_texts.h"

#include "workflow/log_texts.h"

namespace velmar {
namespace {

const char* OutcomeWords(Outcome outcome) {
  switch (outcome) {
    case Outcome::Verified:
      return "verified";
    case Outcome::NoResponse:
      return "no response";
    case Outcome::VerificationFailed:
      return "verification failed";
    case Outcome::Interrupted:
      return "interrupted";
  }
  return "";
}

}  // namespace

std::string_view CommandLineLogLine(std::string_view line) {
  return line == texts::kStaysInBootloader ? std::string_view(kRunAgainToRecover) : line;
}

const char* LeftWith(const UpgradeReport& r) {
  if (r.mode != RunMode::Upgrade) return nullptr;
  if (r.outcome == Outcome::VerificationFailed) return "The Velmar's flash was erased again.";
  switch (r.failedAt) {
    case Step::Erasing:
      return "The Velmar's flash may be erased.";
    case Step::Programming:
      return "The Velmar's flash is erased and partly written.";
    case Step::Verifying:
      // Only what the run saw: a search that got no answer erased nothing, and a stream given
      // up did not reach the end.
      if (!r.erased && !r.resumeFrame)
        return "The Velmar's flash is as it was: nothing was erased.";
      if (!r.streamCompleted) return "The Velmar's flash is erased and partly written.";
      return "The Velmar holds the new firmware, not verified.";
    default:
      return nullptr;
  }
}

std::string FleetDeviceEnd(const std::string& label, const UpgradeReport& report, bool current) {
  if (current || report.outcome == Outcome::Verified) return {};
  std::string text =
      label + ": " + OutcomeWords(report.outcome) + " " + StepPhrase(report.failedAt);
  const char* left = LeftWith(report);
  if (left == nullptr) {
    // A probe or a check changes nothing; an upgrade that ended before the erase neither.
    return report.mode == RunMode::Upgrade ? text + ": nothing was changed on the Velmar" : text;
  }
  // "The Velmar's flash is ..." reads on after a colon as "the Velmar's flash is ...".
  std::string said = left;
  said[0] = 't';
  said.pop_back();
  return text + ": " + said + "; run velmar-upgrade again (or with --resume) to recover it";
}

}  // namespace velmar
