/*
 * Runs a scripted HTTPS server as a Python child process and steers it over that server's own
 * port. start() has openssl make a server certificate signed by an authority shared by the whole
 * test process, launches the script and waits for the line that carries the port; only then does
 * the object count as running. Scripted answers go out through control() as JSON with base64
 * bodies, and recorded requests come back the same way and are turned into raw bytes. respond(),
 * requests(), clear_requests() and reset() throw while the server is not running.
 */
#include "support/fake_platform.hpp"

#include <curl/curl.h>
#include <sys/wait.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

#ifndef KORVANE_PYTHON3
#error "KORVANE_PYTHON3 must name the Python interpreter"
#endif
#ifndef KORVANE_OPENSSL
#error "KORVANE_OPENSSL must name the openssl program"
#endif
#ifndef KORVANE_FAKE_PLATFORM_SCRIPT
#error "KORVANE_FAKE_PLATFORM_SCRIPT must name fake_platform.py"
#endif

namespace korvane::test {

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kToolTimeout = 30s;
constexpr auto kStartTimeout = 30s;
constexpr auto kStopTimeout = 10s;
constexpr long kControlTimeoutMs = 15'000;  // beyond the longest wait a control call asks for

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Takes the arguments by value so that the program can be put in front; args.at(1) is then the
// subcommand, such as "req", so callers must pass at least one argument. A non-zero exit and an
// end by signal both throw, with the program's output in the message.
void run_openssl(std::vector<std::string> args) {
  args.insert(args.begin(), KORVANE_OPENSSL);
  RunResult result = run_program(args, kToolTimeout);
  if (result.status == -1 || !WIFEXITED(result.status) || WEXITSTATUS(result.status) != 0) {
    throw std::runtime_error("openssl " + args.at(1) + " failed: " + result.output);
  }
}

// The smallest configuration `openssl req` accepts; the system one may add extensions.
std::string write_openssl_config(const TempDir& dir) {
  auto path = dir / "openssl.cnf";
  write_file(path, "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = unused\n");
  return path.string();
}

// The two strings are paths inside `dir`, so the directory is held in the same object and not as a
// local of the constructor.
struct Authority {
  TempDir dir;
  std::string cert;
  std::string key;

  Authority() {
    cert = (dir / "ca.pem").string();
    key = (dir / "ca.key").string();
    // The key is written without a passphrase (-nodes) because start() signs with it unattended.
    // CA:TRUE and keyCertSign are what let clients accept it as the issuer of the server
    // certificates.
    run_openssl({"req",
                 "-config",
                 write_openssl_config(dir),
                 "-x509",
                 "-newkey",
                 "ec",
                 "-pkeyopt",
                 "ec_paramgen_curve:P-256",
                 "-nodes",
                 "-keyout",
                 key,
                 "-out",
                 cert,
                 "-days",
                 "2",
                 "-subj",
                 "/CN=Korvane Test Authority",
                 "-addext",
                 "basicConstraints=critical,CA:TRUE",
                 "-addext",
                 "keyUsage=critical,keyCertSign,cRLSign"});
  }
};

// Built on the first call and shared from then on, so a client that trusts this one file accepts
// the certificate of any server started in the process. If the constructor throws, the next call
// tries again.
const Authority& authority() {
  static const Authority instance;
  return instance;
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Without the cast, a byte above 0x7F could be negative as a char and would smear ones over the
  // higher bits of `n`.
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(n >> shift) & 63];
  }
  // One or two left-over bytes still give four characters, padded with '='. "M" (77) gives 77 <<
  // 16, whose top two groups are 19 and 16, so the result is "TQ==".
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    unsigned n = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string base64_decode(std::string_view text) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '+') {
      v = 62;
    } else if (c == '/') {
      v = 63;
    } else {
      // Padding and any other character outside the alphabet are skipped, not reported.
      continue;
    }
    // Old bits are never cleared: they move out at the top, and at most 12 low bits are pending
    // here. For "TQ==" the buffer is 19 << 6 | 16 = 1232 with 12 bits; shifting by 4 gives 77,
    // "M", and the last 4 bits are dropped.
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

// The server reports header bytes as Latin-1 code points; turn them back into the bytes.
std::string latin1_bytes(std::string_view utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (i + 1 < utf8.size()) {
      // Code points 0x80 to 0xFF take two bytes in UTF-8, and the lead byte's low two bits are the
      // top of the value. C3 A9 becomes 0xC0 | 0x29 = 0xE9. The increment consumes the second
      // byte; a lead byte at the very end is dropped.
      out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F));
    }
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values other than EOF, hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// libcurl may deliver one body in several calls, so the data is appended. Returning anything but
// the full byte count would make the transfer fail.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

const std::string& test_ca_file() { return authority().cert; }

// Body and status are in the opposite order to text(), so that the status can default to 200.
Response Response::json(std::string body, int status) {
  return text(status, std::move(body), "application/json; charset=utf-8");
}

Response Response::text(int status, std::string body, std::string content_type) {
  Response response;
  response.status = status;
  response.headers.emplace_back("Content-Type", std::move(content_type));
  response.body = std::move(body);
  return response;
}

Response Response::redirect(int status, std::string location) {
  Response response;
  response.status = status;
  response.headers.emplace_back("Location", std::move(location));
  return response;
}

// An absent header gives nullopt, while one sent with an empty value gives an empty string.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

// Members are destroyed in reverse order, so the server object goes before the directory that
// holds its certificate and key.
struct FakePlatform::Process {
  TempDir dir;
  std::unique_ptr<Subprocess> server;
};

FakePlatform::FakePlatform() : FakePlatform(Options{}) {}

FakePlatform::FakePlatform(Options options) : options_(std::move(options)) {}

FakePlatform::~FakePlatform() { stop(); }

void FakePlatform::start() {
  if (running()) return;
  // Kept local until the server has reported its port: if any step throws, this is cleaned up and
  // running() stays false.
  auto process = std::make_unique<Process>();
  const Authority& ca = authority();
  cert_file_ = (process->dir / "server.pem").string();
  key_file_ = (process->dir / "server.key").string();
  std::string names = "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost";
  for (const std::string& name : options_.dns_names) names += ",DNS:" + name;
  // With -CA and -CAkey the certificate is signed by the test authority instead of by its own key.
  // Each start makes a new one.
  run_openssl({"req",
               "-config",
               write_openssl_config(process->dir),
               "-x509",
               "-newkey",
               "ec",
               "-pkeyopt",
               "ec_paramgen_curve:P-256",
               "-nodes",
               "-keyout",
               key_file_,
               "-out",
               cert_file_,
               "-days",
               "2",
               "-subj",
               "/CN=localhost",
               "-CA",
               ca.cert,
               "-CAkey",
               ca.key,
               "-addext",
               names,
               "-addext",
               "basicConstraints=critical,CA:FALSE",
               "-addext",
               "extendedKeyUsage=serverAuth"});

  Subprocess::Options server;
  server.argv = {KORVANE_PYTHON3,  KORVANE_FAKE_PLATFORM_SCRIPT,
                 "--cert",         cert_file_,
                 "--key",          key_file_,
                 "--host",         options_.host,
                 "--port",         std::to_string(options_.port),
                 "--idle-timeout", std::to_string(options_.idle_timeout.count())};
  server.pipe_stdin = true;  // the server ends when this closes, even if this process dies
  server.pipe_stdout = true;
  process->server = std::make_unique<Subprocess>(std::move(server));

  // Blocks until the server prints its first line; "READY 43127" yields port 43127. This is how
  // the real port becomes known when the options ask for port 0.
  std::optional<std::string> ready = process->server->read_line(
      std::chrono::duration_cast<std::chrono::milliseconds>(kStartTimeout));
  if (!ready || !ready->starts_with("READY ")) {
    throw std::runtime_error("the fake platform server did not start (see its output above)");
  }
  port_ = static_cast<std::uint16_t>(std::stoi(ready->substr(6)));
  process_ = std::move(process);
}

void FakePlatform::stop() {
  if (!process_) return;
  // The server ends when its stdin closes; it is killed if it does not.
  process_->server->close_stdin();
  if (!process_->server->wait(kStopTimeout)) {
    process_->server->kill(SIGKILL);
    process_->server->wait(kStopTimeout);
  }
  // From here running() is false and start() may be called again; the port and file paths keep
  // their last values until then.
  process_.reset();
}

bool FakePlatform::running() const { return process_ != nullptr; }

std::string FakePlatform::origin() const {
  const std::string& host = options_.host;
  bool ipv6 = host.find(':') != std::string::npos;
  return "https://" + (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port_);
}

std::string FakePlatform::url(std::string_view path_and_query) const {
  return origin() + std::string(path_and_query);
}

const std::string& FakePlatform::ca_file() const { return authority().cert; }

Endpoint FakePlatform::endpoint(std::string_view path_and_query) const {
  return Endpoint{url(path_and_query), ca_file()};
}

void FakePlatform::respond(std::string_view path, const Response& response) {
  // A list of pairs, not an object, keeps the order and repeated names. Starting from array()
  // makes an empty list "[]" instead of null.
  Json headers = Json::array();
  for (const auto& [name, value] : response.headers) headers.push_back({name, value});
  // The body goes in base64 because dump() throws on strings that are not valid UTF-8. Path and
  // headers are passed as they are, so they must be valid UTF-8.
  Json order = {
      {"path", path},
      {"response",
       {{"status", response.status},
        {"headers", headers},
        {"body_b64", base64_encode(response.body)},
        {"delay_ms", response.delay.count()},
        {"never_answer", response.never_answer},
        {"content_length",
         response.content_length ? Json(*response.content_length) : Json(nullptr)},
        {"chunked", response.chunked},
        {"unterminated", response.unterminated}}},
  };
  control("POST", "respond", order.dump());
}

std::vector<RecordedRequest> FakePlatform::requests(std::size_t at_least,
                                                    std::chrono::milliseconds timeout) const {
  // The server must answer before curl gives up at 15 s, so a wait of 60 s is cut to 10 s, leaving
  // 5 s for the exchange itself.
  timeout = std::min(timeout, std::chrono::milliseconds(kControlTimeoutMs - 5'000));
  std::string answer = control(
      "GET",
      "requests?min=" + std::to_string(at_least) + "&timeout_ms=" + std::to_string(timeout.count()),
      "");
  std::vector<RecordedRequest> out;
  for (const Json& entry : Json::parse(answer)) {
    RecordedRequest request;
    request.method = entry.at("method").get<std::string>();
    request.target = latin1_bytes(entry.at("target").get<std::string>());
    for (const Json& header : entry.at("headers")) {
      request.headers.emplace_back(latin1_bytes(header.at(0).get<std::string>()),
                                   latin1_bytes(header.at(1).get<std::string>()));
    }
    request.body = base64_decode(entry.at("body_b64").get<std::string>());
    out.push_back(std::move(request));
  }
  return out;
}

void FakePlatform::clear_requests() { control("POST", "clear", ""); }

void FakePlatform::reset() { control("POST", "reset", ""); }

std::string FakePlatform::control(std::string_view method, std::string_view command,
                                  const std::string& body) const {
  if (!running()) throw std::logic_error("the fake platform server is not running");
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) throw std::runtime_error("curl_easy_init failed");
  std::string url = origin() + "/__control/" + std::string(command);
  std::string answer;
  char error[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CAINFO, ca_file().c_str());
  // Keeps proxy settings in the environment from diverting requests meant for the local server.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kControlTimeoutMs);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  if (method == "POST") {
    // libcurl does not copy this data; `body` outlives the transfer below, as it must. Setting it
    // also turns the request into a POST, even when it is empty.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // An HTTP error is still CURLE_OK to libcurl, so the status is checked as well. In that case the
  // message carries the server's reply instead of curl's error text.
  if (rc != CURLE_OK || status != 200) {
    throw std::runtime_error("fake platform control " + std::string(command) +
                             " failed: " + (rc != CURLE_OK ? std::string(error) : answer));
  }
  return answer;
}

}  // namespace korvane::test
