#include "support/screen_reader.hpp"

#include <glib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "support/fixtures.hpp"
#include "support/main_loop.hpp"

namespace korvane::test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string program_path(const char* name, const char* package) {
  gchar* found = g_find_program_in_path(name);
  if (found == nullptr) {
    throw std::runtime_error(std::string("ScreenReader: ") + name +
                             " is missing (apt-get install " + package + ")");
  }
  std::string path = found;
  g_free(found);
  return path;
}

// The folder's path ends up inside speech-dispatcher's configuration syntax and a shell command
// line, neither of which this quotes: a path that would need quoting is refused instead.
void check_plain(const fs::path& path) {
  const std::string text = path.string();
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    return g_ascii_isalnum(c) || std::strchr("/._+-", c) != nullptr;
  });
  if (!plain) throw std::runtime_error("ScreenReader: unusable temporary folder " + text);
  // A Unix socket's path has room for 107 bytes, and the socket is 21 deeper.
  if (text.size() > 80)
    throw std::runtime_error("ScreenReader: temporary folder path too long: " + text);
}

// sd_generic runs GenericExecuteSynth with bash -c once for every chunk of a message, having put
// the chunk where $DATA stands with only its single quotes escaped (as '\''): inside single
// quotes nothing else is special to bash, so '$DATA' reaches this script as one argument,
// whatever it holds. It cuts a message into chunks (after a full stop, at a blank line, every
// 300 bytes), so each chunk carries the message's id: $PPID in that command line is the process
// sd_generic forks for one message. The script must succeed, as sd_generic ends itself when a
// command fails.
std::string record_script(const fs::path& transcript) {
  return "#!/bin/bash\n"
         "text=$2\n"
         "printf '%s %s %s\\n' \"$EPOCHREALTIME\" \"$1\" \"${text//[$'\\n\\r']/ }\" >> '" +
         transcript.string() + "'\n";
}

std::string speechd_conf() {
  // No SymbolsPreproc: speech-dispatcher would spell out punctuation in the text it hands on.
  // A module that cannot open its audio output is not loaded, and there is no PulseAudio here:
  // libao opens without a sound server, and nothing is ever played through it.
  return "LogLevel 3\n"
         "AudioOutputMethod \"libao\"\n"
         "DisableAutoSpawn\n"
         "AddModule \"record\" \"sd_generic\" \"record.conf\"\n"
         "DefaultModule \"record\"\n"
         "DefaultLanguage \"en\"\n";
}

std::string record_module_conf(const fs::path& script) {
  // Without a language of charset utf-8, sd_generic recodes the text to ISO-8859-1, turning
  // whatever that lacks into "?".
  return "GenericExecuteSynth \"" + script.string() +
         " $PPID \\'$DATA\\'\"\n"
         "GenericLanguage \"en\" \"english\" \"utf-8\"\n"
         // Orca 48 names the language after the locale, C.UTF-8 here.
         "GenericLanguage \"c\" \"english\" \"utf-8\"\n"
         "AddVoice \"en\" \"MALE1\" \"recorder\"\n";
}

std::string orca_settings(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> general = {
      {"enableSpeech", "true"},
      {"speechServerFactory", "\"speechdispatcherfactory\""},
      // Braille would look for a brltty that is not there.
      {"enableBraille", "false"},
      // Orca would otherwise put some punctuation into words itself.
      {"verbalizePunctuationStyle", "3"},
      {"startingProfile", "[\"Default\", \"default\"]"},
  };
  for (const auto& [name, value] : extra) general[name] = value;
  std::string json = "{\"general\": {";
  const char* separator = "";
  for (const auto& [name, value] : general) {
    json += separator;
    json += "\"" + name + "\": " + value;
    separator = ", ";
  }
  json +=
      "},\n \"profiles\": {\"default\": {\"profile\": [\"Default\", \"default\"]}},\n"
      " \"pronunciations\": {}, \"keybindings\": {}}\n";
  return json;
}

bool accepts_connections(const fs::path& socket_path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

bool has_ended(Subprocess& process) { return process.wait(0ms).has_value(); }

std::string tail_of(const fs::path& path, std::size_t bytes = 4000) {
  std::error_code error;
  if (!fs::exists(path, error)) return "(no " + path.filename().string() + ")\n";
  std::string text = read_file(path);
  if (text.size() > bytes) text = "..." + text.substr(text.size() - bytes);
  return text;
}

// Asks politely first, since an Orca that is killed leaves its event listeners registered for
// the rest of the accessibility bus's life. Orca's handler runs only once something wakes its
// Python code, which took up to 3 s here; the main context turns meanwhile, as Orca may still
// call into this process while it shuts down.
void stop(Subprocess& process, std::chrono::milliseconds grace) {
  process.kill(SIGTERM);
  if (!spin_until([&] { return has_ended(process); }, grace)) {
    process.kill(SIGKILL);
    process.wait(10s);
  }
}

std::chrono::system_clock::time_point parse_time(const std::string& stamp) {
  // $EPOCHREALTIME is seconds, the locale's decimal point and six digits of fraction.
  const std::size_t point = stamp.find_first_not_of("0123456789");
  const long long seconds = std::strtoll(stamp.substr(0, point).c_str(), nullptr, 10);
  long long micros = 0;
  if (point != std::string::npos && point + 1 < stamp.size()) {
    std::string fraction = stamp.substr(point + 1, 6);
    fraction.resize(6, '0');
    micros = std::strtoll(fraction.c_str(), nullptr, 10);
  }
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds) +
                                               std::chrono::microseconds(micros));
}

}  // namespace

ScreenReader::ScreenReader(Options options) {
  const std::string orca = program_path("orca", "orca");
  const std::string speech_dispatcher = program_path("speech-dispatcher", "speech-dispatcher");
  // Both end with this process, even when it dies without unwinding: an Orca left behind would
  // keep every later Orca of this user from starting.
  const std::vector<std::string> tied = {program_path("setpriv", "util-linux"), "--pdeathsig",
                                         "KILL", "--"};
  check_plain(dir_.path());

  const fs::path home = dir_ / "home";
  const fs::path config = dir_ / "config";
  const fs::path speechd_config = config / "speech-dispatcher";
  const fs::path data = dir_ / "data";
  const fs::path runtime = dir_ / "runtime";
  const fs::path logs = dir_ / "logs";
  for (const fs::path& folder :
       {home, speechd_config / "modules", data / "orca", dir_ / "cache", runtime, logs}) {
    fs::create_directories(folder);
  }
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);

  transcript_ = dir_ / "spoken.txt";
  write_file(transcript_, "");
  const fs::path script = dir_ / "record";
  write_file(script, record_script(transcript_));
  fs::permissions(script, fs::perms::owner_all, fs::perm_options::replace);
  write_file(speechd_config / "speechd.conf", speechd_conf());
  write_file(speechd_config / "modules" / "record.conf", record_module_conf(script));
  write_file(data / "orca" / "user-settings.conf", orca_settings(options.orca_settings));

  const fs::path socket = runtime / "speechd.sock";
  // Both get the same private folders, so that nothing of the user's (or of another test's)
  // configuration, speech-dispatcher or runtime files is found; a UTF-8 locale without
  // translations keeps Orca's words English and its text undamaged.
  const std::vector<std::string> env = {
      "HOME=" + home.string(),
      "XDG_CONFIG_HOME=" + config.string(),
      "XDG_DATA_HOME=" + data.string(),
      "XDG_CACHE_HOME=" + (dir_ / "cache").string(),
      "XDG_RUNTIME_DIR=" + runtime.string(),
      "SPEECHD_ADDRESS=unix_socket:" + socket.string(),
      "LC_ALL=C.UTF-8",
      "LANGUAGE=en",
      // Orca switches toolkit-accessibility on in GSettings as it starts.
      "GSETTINGS_BACKEND=memory",
  };

  const auto deadline = std::chrono::steady_clock::now() + options.startup_timeout;
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
  };

  // Started here rather than left to Orca's autospawn, so that it is this configuration that
  // runs and its end is this object's to decide.
  Subprocess::Options speechd_options;
  speechd_options.argv = tied;
  speechd_options.argv.insert(
      speechd_options.argv.end(),
      {speech_dispatcher, "--run-single", "--timeout", "0", "--config-dir", speechd_config.string(),
       "--socket-path", socket.string(), "--log-dir", logs.string()});
  speechd_options.stderr_path = (logs / "speech-dispatcher.out").string();
  speechd_options.merge_stdout = true;
  speechd_options.env = env;
  speech_dispatcher_ = std::make_unique<Subprocess>(std::move(speechd_options));
  if (!spin_until([&] { return has_ended(*speech_dispatcher_) || accepts_connections(socket); },
                  left()) ||
      has_ended(*speech_dispatcher_)) {
    throw_startup_failure("speech-dispatcher did not come up");
  }

  Subprocess::Options orca_options;
  orca_options.argv = tied;
  orca_options.argv.push_back(orca);
  if (options.orca_debug) {
    orca_options.argv.insert(orca_options.argv.end(),
                             {"--debug-file", (logs / "orca-debug.out").string()});
  }
  orca_options.stderr_path = (logs / "orca.out").string();
  orca_options.merge_stdout = true;
  orca_options.env = env;
  orca_ = std::make_unique<Subprocess>(std::move(orca_options));
  const bool spoke = spin_until(
      [&] {
        read_new_lines();
        return !utterances_.empty() || has_ended(*orca_) || has_ended(*speech_dispatcher_);
      },
      left());
  if (has_ended(*orca_)) throw_startup_failure("Orca ended as it started");
  if (has_ended(*speech_dispatcher_)) throw_startup_failure("speech-dispatcher ended");
  if (!spoke) throw_startup_failure("Orca said nothing");
  // The accessibility registry told this process of Orca's listeners before Orca spoke: whatever
  // of that still waits is taken in now, or a window of this process could send its first
  // events before it knows anyone listens, and they would go nowhere. Bounded, since a source
  // that is always ready would keep it turning.
  for (int turns = 0; turns < 1000 && g_main_context_pending(nullptr); ++turns) {
    g_main_context_iteration(nullptr, FALSE);
  }
}

ScreenReader::~ScreenReader() {
  if (orca_) stop(*orca_, 10s);
  if (speech_dispatcher_) stop(*speech_dispatcher_, 10s);
}

void ScreenReader::throw_startup_failure(const std::string& why) {
  std::string message = "ScreenReader: " + why + "\n" + describe();
  if (orca_) orca_->kill(SIGKILL);
  if (speech_dispatcher_) speech_dispatcher_->kill(SIGKILL);
  throw std::runtime_error(message);
}

void ScreenReader::read_new_lines() {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(transcript_, error);
  if (error || size <= read_offset_) return;
  std::ifstream file(transcript_, std::ios::binary);
  file.seekg(static_cast<std::streamoff>(read_offset_));
  std::string bytes(size - read_offset_, '\0');
  file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(file.gcount()));

  std::size_t start = 0;
  // A line without its line break is still being written: it is read next time.
  for (std::size_t end; (end = bytes.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = bytes.substr(start, end - start);
    const std::size_t first = line.find(' ');
    const std::size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
    if (second == std::string::npos) continue;
    const auto time = parse_time(line.substr(0, first));
    std::string id = line.substr(first + 1, second - first - 1);
    std::string text = line.substr(second + 1);
    if (!utterances_.empty() && id == last_message_id_) {
      utterances_.back().text += text;
    } else {
      utterances_.push_back({std::move(text), time});
    }
    last_message_id_ = std::move(id);
  }
  read_offset_ += start;
}

std::vector<Utterance> ScreenReader::spoken(std::size_t from) {
  read_new_lines();
  if (from >= utterances_.size()) return {};
  return {utterances_.begin() + static_cast<std::ptrdiff_t>(from), utterances_.end()};
}

std::size_t ScreenReader::mark() {
  read_new_lines();
  return utterances_.size();
}

std::optional<Utterance> ScreenReader::wait_for_text(std::string_view substring,
                                                     std::chrono::milliseconds timeout,
                                                     std::size_t from) {
  std::optional<Utterance> found;
  spin_until(
      [&] {
        read_new_lines();
        for (std::size_t i = from; i < utterances_.size(); ++i) {
          if (utterances_[i].text.find(substring) != std::string::npos) {
            found = utterances_[i];
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

std::string ScreenReader::describe() {
  read_new_lines();
  std::string text = "Spoken:\n";
  for (const Utterance& utterance : utterances_) {
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(utterance.time.time_since_epoch());
    text += "  " + std::to_string(micros.count() / 1000000) + "." +
            std::to_string(1000000 + micros.count() % 1000000).substr(1) + " " + utterance.text +
            "\n";
  }
  const fs::path logs = dir_ / "logs";
  text += "Orca's output:\n" + tail_of(logs / "orca.out");
  std::error_code error;
  if (fs::exists(logs / "orca-debug.out", error)) {
    text += "Orca's debug output:\n" + tail_of(logs / "orca-debug.out", 20000);
  }
  text += "speech-dispatcher's output:\n" + tail_of(logs / "speech-dispatcher.out");
  text += "speech-dispatcher's log:\n" + tail_of(logs / "speech-dispatcher.log");
  text += "Its speech module's log:\n" + tail_of(logs / "record.log");
  return text;
}

}  // namespace korvane::test
