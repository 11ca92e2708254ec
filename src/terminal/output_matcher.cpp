/*
 * Keeps the output a pattern is matched against, optionally with escape sequences removed byte by
 * byte by the stripper, plus runs that map each kept text position back to its raw stream offset.
 * append strips, records runs and trims the front past the window; find runs RE2 over all the kept
 * text and turns the match bounds into raw offsets through those runs. reset sets the raw offset
 * the text starts from.
 */
#include "terminal/output_matcher.hpp"

#include <re2/re2.h>

#include <algorithm>

namespace corvel_core::terminal {

namespace {

constexpr unsigned char kEsc = 0x1B;
constexpr unsigned char kBel = 0x07;
// CAN and SUB abort a sequence in progress.
bool aborts(unsigned char c) { return c == 0x18 || c == 0x1A; }

}  // namespace

// True means the byte is text; in Ground every byte but ESC is.
bool AnsiStripper::step(unsigned char c) {
  switch (state_) {
    case State::Ground:
      if (c == kEsc) {
        state_ = State::Escape;
        return false;
      }
      return true;
    case State::Escape:
      if (c == '[') {
        state_ = State::Csi;
      } else if (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_') {
        // OSC, DCS, SOS, PM and APC open a string that is dropped up to its terminator.
        state_ = State::String;
      } else if (c >= 0x20 && c <= 0x2F) {
        state_ = State::EscapeIntermediate;
      } else if (c == kEsc) {
        // A new sequence starts; the unfinished one is dropped.
      } else if ((c >= 0x30 && c <= 0x7E) || aborts(c)) {
        state_ = State::Ground;
      } else {
        // Any other byte (a C0 control, DEL, a byte at 0x80 or above) ends the sequence and is
        // kept as text.
        state_ = State::Ground;
        return true;
      }
      return false;
    case State::EscapeIntermediate:
      if (c >= 0x20 && c <= 0x2F) return false;
      if (c == kEsc) {
        state_ = State::Escape;
        return false;
      }
      state_ = State::Ground;
      return !((c >= 0x30 && c <= 0x7E) || aborts(c));
    case State::Csi:
      if (c >= 0x20 && c <= 0x3F) return false;
      if (c == kEsc) {
        state_ = State::Escape;
        return false;
      }
      if ((c >= 0x40 && c <= 0x7E) || aborts(c)) {
        state_ = State::Ground;
        return false;
      }
      // A terminal executes C0 controls met inside a sequence (a line feed stays a
      // line feed); anything else ends the sequence as text.
      if (c < 0x20) return true;
      state_ = State::Ground;
      // DEL ends the sequence and is dropped; a byte at 0x80 or above ends it and is kept as text.
      return c != 0x7F;
    case State::String:
      if (c == kBel || aborts(c)) {
        state_ = State::Ground;
      } else if (c == kEsc) {
        state_ = State::StringEscape;
      }
      return false;
    case State::StringEscape:
      if (c == '\\') {
        state_ = State::Ground;
        return false;
      }
      // ESC not followed by '\' ends the string and starts a new sequence.
      state_ = State::Escape;
      // Escape never calls step, so this recurses once at most; ESC ] x ESC [ thus becomes a CSI.
      return step(c);
  }
  return true;
}

boost::system::result<OutputMatcher, std::string> OutputMatcher::compile(const std::string& pattern,
                                                                         bool strip_ansi,
                                                                         std::size_t window) {
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(pattern, options);
  if (!re->ok()) return re->error();
  return OutputMatcher(std::move(re), strip_ansi, std::max<std::size_t>(window, 1));
}

OutputMatcher::OutputMatcher(std::unique_ptr<re2::RE2> re, bool strip_ansi, std::size_t window)
    : re_(std::move(re)), strip_ansi_(strip_ansi), window_(window) {
  reset(0);
}

OutputMatcher::OutputMatcher(OutputMatcher&&) noexcept = default;
OutputMatcher& OutputMatcher::operator=(OutputMatcher&&) noexcept = default;
OutputMatcher::~OutputMatcher() = default;

void OutputMatcher::reset(std::uint64_t start) {
  // A sequence half-read before the reset must not swallow the bytes after it.
  stripper_ = AnsiStripper();
  text_.clear();
  runs_.clear();
  raw_end_ = start;
}

void OutputMatcher::append(std::string_view raw) {
  // Adds raw[from, to) as text, starting a new run unless it continues the last one.
  auto keep = [&](std::size_t from, std::size_t to) {
    if (from == to) return;
    const std::uint64_t at = raw_end_ + from;
    // A span directly after the last run extends it: with run {0, 100} and 5 text bytes, a span at
    // raw 105 continues it, while one at 108, after 3 stripped bytes, starts run {5, 108}.
    if (runs_.empty() || runs_.back().raw + (text_.size() - runs_.back().text_pos) != at) {
      runs_.push_back({text_.size(), at});
    }
    text_.append(raw.substr(from, to - from));
  };
  if (!strip_ansi_) {
    keep(0, raw.size());
  } else {
    std::size_t span = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // Each dropped byte closes the span before it; the next span starts just after it.
      if (!stripper_.step(static_cast<unsigned char>(raw[i]))) {
        keep(span, i);
        span = i + 1;
      }
    }
    keep(span, raw.size());
  }
  raw_end_ += raw.size();
  if (text_.size() > window_) drop_front();
}

void OutputMatcher::drop_front() {
  // Dropping down to 7/8 of the window makes the copy rare under steady output.
  const std::size_t cut = text_.size() - window_ / 8 * 7;
  auto first = std::upper_bound(runs_.begin(), runs_.end(), cut,
                                [](std::size_t pos, const Run& r) { return pos < r.text_pos; });
  // upper_bound gives the first run starting after cut; the one before it holds cut and exists, as
  // the first run always starts at text 0.
  --first;
  // That run becomes the first, at text 0, with its raw offset moved on by the bytes cut from it.
  const Run head{0, first->raw + (cut - first->text_pos)};
  runs_.erase(runs_.begin(), first);
  runs_.front() = head;
  for (std::size_t i = 1; i < runs_.size(); ++i) runs_[i].text_pos -= cut;
  text_.erase(0, cut);
}

std::uint64_t OutputMatcher::raw_of(std::size_t pos) const {
  if (pos >= text_.size()) return raw_end_;
  auto run = std::upper_bound(runs_.begin(), runs_.end(), pos,
                              [](std::size_t p, const Run& r) { return p < r.text_pos; });
  --run;
  return run->raw + (pos - run->text_pos);
}

std::optional<Match> OutputMatcher::find() const {
  const int groups = re_->NumberOfCapturingGroups();
  std::vector<re2::StringPiece> sub(static_cast<std::size_t>(groups) + 1);
  if (!re_->Match(text_, 0, text_.size(), RE2::UNANCHORED, sub.data(), groups + 1)) {
    return std::nullopt;
  }
  Match m;
  const auto begin = static_cast<std::size_t>(sub[0].data() - text_.data());
  const std::size_t finish = begin + sub[0].size();
  m.text.assign(sub[0].data(), sub[0].size());
  m.start = raw_of(begin);
  // The end is just past the last matched byte, so sequences after it stay outside.
  m.end = finish == begin ? m.start : raw_of(finish - 1) + 1;
  for (std::size_t i = 1; i < sub.size(); ++i) {
    // RE2 leaves a null data pointer for a group that took no part; a group that matched empty has
    // a non-null one.
    if (sub[i].data() == nullptr) {
      m.groups.emplace_back();
    } else {
      m.groups.emplace_back(std::string(sub[i].data(), sub[i].size()));
    }
  }
  return m;
}

}  // namespace corvel_core::terminal
