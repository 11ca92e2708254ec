#pragma once
// The input fixture (tests/fixtures/input_window.py) in a process of its own: a GTK
// window on a private desktop that reports every key, button and scroll event it
// receives and the text its text view takes in.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/desktop.hpp"
#include "support/fixture_lines.hpp"

namespace corvel_test {

class InputWindow {
 public:
  struct Options {
    int x = 100;
    int y = 100;
    int width = 400;
    int height = 300;
    int pad_height = 100;  ///< the click and scroll area at the top
    bool slider = false;   ///< a slider from 0 to 100 below the text view
  };
  /// Where the slider's knob centre is at 0 and at 100 (root pixels), and its value.
  struct Slider {
    int x0 = 0;
    int x1 = 0;
    int y = 0;
    int value = 0;
  };

  /// Returns once the window is mapped and painted; throws std::runtime_error with the
  /// fixture's standard error when it is not within 20 s.
  InputWindow(const PrivateDesktop& desktop, Options options);
  ~InputWindow();
  InputWindow(const InputWindow&) = delete;
  InputWindow& operator=(const InputWindow&) = delete;

  std::uint32_t xid() const { return xid_; }
  const Options& options() const { return options_; }

  /// The lines printed since the last clear(), in order.
  std::vector<std::string> lines() const { return lines_->lines(); }
  /// Forgets the lines printed so far.
  void clear() { lines_->clear(); }
  /// Waits until the lines satisfy done; false on time-out.
  bool wait_for(const std::function<bool(const std::vector<std::string>&)>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    return lines_->wait_for(done, timeout);
  }
  /// The concatenated text of the "insert" lines since the last clear().
  std::string inserted() const;
  /// The text view's whole content, asked of the fixture.
  std::string text();
  /// Empties the text view and forgets the lines printed so far.
  void clear_text();
  /// Replaces the text view's content and forgets the lines printed so far.
  void set_text(const std::string& text);
  /// The text view's selected text ("" when nothing is selected).
  std::string selection();
  /// A root point inside the character at offset of the text view.
  std::pair<int, int> where(int offset);
  /// The slider's place and value (Options::slider).
  Slider slider();
  /// Everything the fixture wrote to standard error so far.
  std::string error_output() const;
  /// Ends the fixture (closes its standard input, SIGTERM, SIGKILL after 5 s). Idempotent.
  void close();

 private:
  Options options_;
  std::unique_ptr<FixtureProcess> process_;
  std::unique_ptr<FixtureLines> lines_;
  std::uint32_t xid_ = 0;
};

/// The concatenated text of the "insert" lines among lines.
std::string inserted_text(const std::vector<std::string>& lines);

/// The JSON string after prefix in line ("insert \"a\"" with prefix "insert "), decoded.
std::string decode_json_string(const std::string& line, const std::string& prefix);

}  // namespace corvel_test
