#pragma once

// A real screen reader for whole-program tests: Orca, reading the accessibility bus of the
// session that the test runs in, speaking through speech-dispatcher into a transcript file
// instead of a sound card.
//
// Orca looks only at the accessibility bus, so a program under test must have its AT-SPI bridge
// on: the suite exports NO_AT_BRIDGE=1, which such a program (or this test process, before
// gtk_init) has to drop. Orca refuses to start while another Orca of the same user runs anywhere
// on the machine, so tests that use this must not run beside each other (a ctest RESOURCE_LOCK).
//
// Orca and speech-dispatcher are killed when the thread that made this object ends (the kernel's
// parent-death signal), so that a crashed test leaves no Orca behind: make it on the main thread.
//
// Every wait here turns the default GLib main context: Orca calls back into the programs it
// reads, and a test process with windows of its own would otherwise leave it hanging.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace korvane::test {

struct Utterance {
  // What Orca handed to the speech synthesizer. Line breaks are spaces, and text that
  // speech-dispatcher cut into chunks is whole again.
  std::string text;
  // When the synthesizer was given it (its first chunk, when cut), by the system clock.
  std::chrono::system_clock::time_point time;
};

class ScreenReader {
 public:
  struct Options {
    // Orca's settings on top of the ones written here, as JSON values by name
    // (e.g. {"enableKeyEcho", "false"}).
    std::map<std::string, std::string> orca_settings;
    std::chrono::milliseconds startup_timeout = std::chrono::seconds(90);
    // Orca's own debug output (what it meant to say, and why), for describe(). It slows Orca
    // down a lot.
    bool orca_debug = false;
  };

  // Starts speech-dispatcher and Orca and returns once Orca has said its first words, which it
  // does only after its event listeners are registered. Throws std::runtime_error with the
  // programs' logs when they cannot be started or stay silent.
  ScreenReader() : ScreenReader(Options{}) {}
  explicit ScreenReader(Options options);
  ~ScreenReader();
  ScreenReader(const ScreenReader&) = delete;
  ScreenReader& operator=(const ScreenReader&) = delete;

  // Everything spoken so far, from the `from`th utterance on.
  std::vector<Utterance> spoken(std::size_t from = 0);

  // How many utterances there are so far: passed to spoken() or wait_for_text(), it leaves out
  // whatever was said before.
  std::size_t mark();

  // The first utterance from the `from`th on whose text contains `substring`, once it has been
  // spoken; nullopt if none was within `timeout`.
  std::optional<Utterance> wait_for_text(std::string_view substring,
                                         std::chrono::milliseconds timeout, std::size_t from = 0);

  // The whole transcript and both programs' logs, for a failure message.
  std::string describe();

  const std::filesystem::path& transcript_path() const { return transcript_; }

 private:
  void read_new_lines();
  void throw_startup_failure(const std::string& why);

  TempDir dir_;
  std::filesystem::path transcript_;
  std::unique_ptr<Subprocess> speech_dispatcher_;
  std::unique_ptr<Subprocess> orca_;

  // The transcript as read so far: bytes up to the last whole line, and the message id of the
  // last line, whose next chunks extend the last utterance.
  std::uintmax_t read_offset_ = 0;
  std::string last_message_id_;
  std::vector<Utterance> utterances_;
};

}  // namespace korvane::test
