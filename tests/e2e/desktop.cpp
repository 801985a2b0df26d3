/*
 * Gives end-to-end tests a real desktop to run a program on: a network namespace with a forged
 * hosts file and certificate bundle, a D-Bus session bus, an X11 tray, and the program itself in
 * throwaway directories. The namespace has to be entered first, because child processes inherit it
 * when they are spawned. The bus address is then handed to the program through its options, and
 * the resulting pid is what the X11 queries use to find its windows. Children are started as
 * leaders of their own process groups and stay unreaped until a destructor kills the group.
 */
#include "e2e/desktop.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "support/fake_platform.hpp"

extern char** environ;

#ifndef KORVANE_BINARY
#error "KORVANE_BINARY must name the program under test"
#endif

namespace korvane::e2e {

namespace fs = std::filesystem;

namespace {

// Reads errno, so it has to be called before anything else that may change it.
std::string os_error(const std::string& what) { return what + ": " + std::strerror(errno); }

// The flush comes before the test because the text sits in the stream's buffer until then: a file
// under /proc that refuses its content says so at the write, not at the open.
bool write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

// A file that cannot be opened reads as an empty string, which is how a missing log or record
// shows up to callers.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A function-local static, so the initial text stands as the answer until enter_private_network
// replaces it.
std::string& network_missing() {
  static std::string reason = "the private network was never set up";
  return reason;
}

// Returns the reason for a failure, or nullopt once every required step has worked. It changes the
// calling process itself, and unshare refuses a new user namespace to a process with several
// threads, so it must run before any thread starts.
std::optional<std::string> set_up_network(Authorities authorities) {
  // The ids are read before unshare: in the new namespace they are unmapped at first, and getuid
  // would return the overflow id instead.
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0) return os_error("unshare");
  // Our own ids map to themselves, so that the session bus and the X server, which check the
  // peer's credentials, still recognise us.
  write_text("/proc/self/setgroups", "deny");
  // The fields are the id inside, the id outside and the length of the range, so user 1000 writes
  // "1000 1000 1".
  if (!write_text("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n"))
    return os_error("uid_map");
  // An unprivileged process may write gid_map only after setgroups has been denied, hence the
  // order of these writes.
  if (!write_text("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n"))
    return os_error("gid_map");
  // Keeps the bind mounts made below inside this mount namespace, for the whole tree under the
  // root.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return os_error("mount /");

  // A new network namespace starts with its loopback interface down. The socket carries no
  // traffic; the ioctls just need one to act on.
  const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return os_error("socket");
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // The present flags are fetched first and the new ones added, so the others survive. If the
  // fetch fails, && skips the second ioctl and errno still belongs to the first.
  const bool up =
      ioctl(sock, SIOCGIFFLAGS, &request) == 0 &&
      (request.ifr_flags |= IFF_UP | IFF_RUNNING, ioctl(sock, SIOCSIFFLAGS, &request) == 0);
  // Saved at once, because close may overwrite errno.
  const int up_error = errno;
  close(sock);
  if (!up) return std::string("bringing up lo: ") + std::strerror(up_error);
  // Without root the fake server still needs port 443.
  write_text("/proc/sys/net/ipv4/ip_unprivileged_port_start", "0");

  // Static, so the directory object lives until the process exits and not just until this function
  // returns.
  static const test::TempDir files;
  const fs::path hosts = files / "hosts";
  // Both service names resolve to loopback, so the program's requests reach a server in this
  // namespace and not the internet.
  if (!write_text(hosts, "127.0.0.1\tlocalhost api.github.com gitlab.com\n::1\tlocalhost\n"))
    return "cannot write " + hosts.string();
  // The bind mount covers the file for this process and its later children; the machine's own
  // /etc/hosts is left as it was.
  if (mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
    return os_error("bind mount over /etc/hosts");

  std::string ca;
  try {
    ca = test::test_ca_file();
  } catch (const std::exception& e) {
    return std::string("test authority: ") + e.what();
  }
  const char* bundle = "/etc/ssl/certs/ca-certificates.crt";
  // The system bundle has to be read before the mount below hides it. PEM files can simply be
  // joined end to end. In the other case the test authority alone takes the bundle's place, and
  // public certificates no longer verify against it.
  if (authorities == Authorities::system_and_test) {
    const fs::path both = files / "bundle.pem";
    if (!write_text(both, read_text(ca) + read_text(bundle)))
      return "cannot write " + both.string();
    ca = both.string();
  }
  if (mount(ca.c_str(), bundle, nullptr, MS_BIND, nullptr) != 0)
    return os_error(std::string("bind mount over ") + bundle);
  return std::nullopt;
}

// Starts argv[0], looked up on this process's PATH, with exactly the environment given. A negative
// descriptor leaves that stream inherited. Throws if the start fails; otherwise the caller owns
// the pid and has to reap it.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            int stdout_fd, int stderr_fd, bool own_group) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The duplicate does not carry the close-on-exec flag, so callers can open descriptors with
  // O_CLOEXEC and still pass them on here.
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  if (stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stderr_fd, STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (own_group) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose id is the child's own pid, which lets the destructors signal
    // it and its descendants with kill(-pid).
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  std::vector<char*> args;
  // These pointers borrow from argv and env, which must stay unchanged until the spawn call
  // returns. The cast only satisfies the C signature.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawnp returns its error number, so rc is used here and not errno.
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

// Whether the child ended, without reaping it: a zombie keeps its process group id taken until
// we have killed what is left of the group.
bool has_ended(pid_t pid) {
  siginfo_t info{};
  // With WNOHANG, waitid also returns 0 when nothing has ended yet, and si_pid then stays 0. That
  // is why info starts zeroed and the pid is compared.
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// Windows of other programs may go while we look at them: their errors are not ours to report.
class IgnoreXErrors {
 public:
  // X errors arrive asynchronously. Syncing before the handler is swapped delivers the errors of
  // earlier requests to the previous handler, where they belong.
  explicit IgnoreXErrors(::Display* display)
      : display_(display), previous_((XSync(display, False), XSetErrorHandler(ignore))) {}
  ~IgnoreXErrors() {
    // Errors from requests made within the scope have to arrive while they are still ignored, so
    // the sync comes before the old handler is restored.
    XSync(display_, False);
    XSetErrorHandler(previous_);
  }
  IgnoreXErrors(const IgnoreXErrors&) = delete;
  IgnoreXErrors& operator=(const IgnoreXErrors&) = delete;

 private:
  static int ignore(::Display*, XErrorEvent*) { return 0; }
  ::Display* display_;
  // The handler is one per process, not per display, so nested guards must end in reverse order,
  // as scopes do.
  XErrorHandler previous_;
};

}  // namespace

// The outcome is stored as well as returned, so that code which did not make the call can ask for
// it later.
std::optional<std::string> enter_private_network(Authorities authorities) {
  auto missing = set_up_network(authorities);
  network_missing() = missing.value_or("");
  return missing;
}

const std::string& private_network_missing() { return network_missing(); }

// Starts a dbus-daemon on a socket in this object's directory and returns once the daemon has
// printed its address, which shows that it is listening.
SessionBus::SessionBus() {
  const fs::path config = dir_ / "bus.conf";
  write_text(config,
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig>\n"
             "  <type>session</type>\n"
             "  <listen>unix:path=" +
                 (dir_ / "bus").string() +
                 "</listen>\n"
                 "  <auth>EXTERNAL</auth>\n"
                 "  <policy context=\"default\">\n"
                 "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                 "    <allow eavesdrop=\"true\"/>\n"
                 "    <allow own=\"*\"/>\n"
                 "  </policy>\n"
                 "</busconfig>\n");
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error(os_error("pipe2"));
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  // Its complaints (it cannot raise its file limit without privileges) are noise here.
  const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_ = spawn({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile",
                "--print-address=1"},
               env, out[1], quiet, true);
  close(quiet);
  // The daemon must hold the last write end; with ours still open, its death would never show as
  // end of file on the pipe.
  close(out[1]);
  std::string line;
  const auto deadline = Clock::now() + 20s;
  while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd fd{out[0], POLLIN, 0};
    // Waiting in slices of 100 ms lets the loop check its 20 s deadline even when the daemon
    // prints nothing.
    if (poll(&fd, 1, 100) <= 0) continue;
    char buffer[512];
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    // End of file before a newline means the daemon has closed its output, so waiting longer is
    // pointless.
    if (n <= 0) break;
    // The address may come in several pieces; they are joined until the newline that ends it.
    line.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  if (line.find('\n') == std::string::npos) throw std::runtime_error("dbus-daemon did not start");
  address_ = line.substr(0, line.find('\n'));
}

// Connects on the first call and returns the same connection afterwards. This object keeps the
// reference and drops it in its destructor, so callers must not unref the result.
GDBusConnection* SessionBus::connection() {
  if (connection_) return connection_;
  GError* error = nullptr;
  // The message bus flag makes GDBus send the Hello call that gives the connection its unique
  // name; without it the daemon would not accept other messages.
  connection_ = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!connection_) {
    // The text is copied before g_clear_error frees it.
    std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    throw std::runtime_error("cannot connect to the test bus: " + message);
  }
  return connection_;
}

SessionBus::~SessionBus() {
  if (connection_) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  if (pid_ > 0) {
    // The negative pid signals the whole group. Reaping comes after, since the unreaped leader
    // keeps the group id from being reused.
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

Windows::Windows() {
  // The X server resets when its last client leaves, and refuses connections meanwhile: the
  // previous test program may just have left.
  for (int attempt = 0; attempt < 50 && !display_; ++attempt) {
    // Fifty attempts with 0.1 s between them give the server about 5 s. After that display_ stays
    // null, and the methods that list windows return nothing.
    display_ = XOpenDisplay(nullptr);
    if (!display_) g_usleep(100'000);
  }
}

Windows::~Windows() {
  if (display_) XCloseDisplay(display_);
}

// Looks at direct children of the root window and picks those whose _NET_WM_PID equals pid.
// Unmapped windows are listed too, with viewable false.
std::vector<Windows::Info> Windows::of_process(pid_t pid) const {
  std::vector<Info> found;
  if (!display_) return found;
  const Atom pid_atom = XInternAtom(display_, "_NET_WM_PID", False);
  const Atom name_atom = XInternAtom(display_, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
  const IgnoreXErrors ignore(display_);
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  // The list is a snapshot: a window in it may be gone by the time it is queried, and then it is
  // skipped or left with blank details.
  if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count)) {
    return found;
  }
  for (unsigned i = 0; i < count; ++i) {
    const Window w = children[i];
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                           &after, &data) != Success ||
        !data) {
      continue;
    }
    // Xlib hands back 32-bit items as an array of long, even where long has 64 bits, hence the
    // cast. A property of another type comes back with no items, so the count is checked before
    // the value is read.
    const bool ours = items == 1 && static_cast<pid_t>(*reinterpret_cast<long*>(data)) == pid;
    XFree(data);
    if (!ours) continue;
    Info info{w, "", false};
    // The length is counted in 32-bit units, so a title is cut after 4096 bytes.
    if (XGetWindowProperty(display_, w, name_atom, 0, 1024, False, utf8, &type, &format, &items,
                           &after, &data) == Success &&
        data) {
      info.title.assign(reinterpret_cast<char*>(data), items);
      XFree(data);
    }
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display_, w, &attributes)) {
      // IsViewable asks that the window and all its ancestors are mapped; a mapped window under an
      // unmapped parent does not count.
      info.viewable = attributes.map_state == IsViewable;
    }
    found.push_back(std::move(info));
  }
  if (children) XFree(children);
  return found;
}

// Asks as a window manager would when the user closes a window. The program decides what to do
// with the message, so the window may outlast this call.
void Windows::request_close(unsigned long window) const {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask, the server sends the event to the client that created the window.
  XSendEvent(display_, window, False, NoEventMask, &event);
  XFlush(display_);
}

// x and y are relative to the window, while XTest moves the pointer in screen coordinates, so they
// are translated after the move. In a borderless window now at the corner, (40, 30) stays (40,
// 30).
void Windows::click(unsigned long window, int x, int y) const {
  // Other tests on the same display show their windows centred: in the top left corner and on
  // top, this one is clear of them, so the pointer cannot land on another program's window.
  XMoveWindow(display_, window, 0, 0);
  XRaiseWindow(display_, window);
  XSync(display_, False);
  int root_x = 0, root_y = 0;
  Window child = 0;
  XTranslateCoordinates(display_, window, DefaultRootWindow(display_), x, y, &root_x, &root_y,
                        &child);
  XTestFakeMotionEvent(display_, -1, root_x, root_y, CurrentTime);
  // XTest events go to whatever lies under the pointer, as real ones do; the target window is not
  // named here, so the raise and the motion must come first.
  XTestFakeButtonEvent(display_, 1, True, CurrentTime);
  XTestFakeButtonEvent(display_, 1, False, CurrentTime);
  XSync(display_, False);
}

// Returns the instance name and the class name, in that order, or two empty strings if the window
// has no WM_CLASS. Xlib allocates both strings, so they are copied and then freed.
std::pair<std::string, std::string> Windows::wm_class(unsigned long window) const {
  XClassHint hint{};
  if (!XGetClassHint(display_, window, &hint)) return {};
  std::pair<std::string, std::string> names{hint.res_name ? hint.res_name : "",
                                            hint.res_class ? hint.res_class : ""};
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return names;
}

// Puts the pointer on the middle of the window without clicking: 400 by 300 gives the point (200,
// 150).
void Windows::point_at(unsigned long window) const {
  XMoveWindow(display_, window, 0, 0);
  XRaiseWindow(display_, window);
  XSync(display_, False);
  XWindowAttributes attributes{};
  XGetWindowAttributes(display_, window, &attributes);
  int root_x = 0, root_y = 0;
  Window child = 0;
  XTranslateCoordinates(display_, window, DefaultRootWindow(display_), attributes.width / 2,
                        attributes.height / 2, &root_x, &root_y, &child);
  XTestFakeMotionEvent(display_, -1, root_x, root_y, CurrentTime);
  XSync(display_, False);
}

void Windows::park_pointer() const {
  const int screen = DefaultScreen(display_);
  // The last pixel, for example (1919, 1079) on a 1920 by 1080 screen, lies opposite the corner to
  // which click and point_at move their windows.
  XTestFakeMotionEvent(display_, -1, DisplayWidth(display_, screen) - 1,
                       DisplayHeight(display_, screen) - 1, CurrentTime);
  XSync(display_, False);
}

// Sends one half of a keystroke, so each press needs a matching call with down false. The name
// stands for a physical key: "a" and "A" give the same keycode, and a capital needs Shift held
// around it.
void Windows::key(const char* keysym_name, bool down) const {
  const KeyCode code = XKeysymToKeycode(display_, XStringToKeysym(keysym_name));
  XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime);
  XSync(display_, False);
}

namespace {

// Returns the first value of the property, or -1 if it is absent, empty or of another type. No
// process has the pid -1, so callers can compare the result directly.
long cardinal(::Display* display, Window window, Atom property) {
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  long value = -1;
  if (XGetWindowProperty(display, window, property, 0, 1, False, XA_CARDINAL, &type, &format,
                         &items, &after, &data) == Success &&
      data) {
    if (items == 1) value = *reinterpret_cast<long*>(data);
    XFree(data);
  }
  return value;
}

// Any type is accepted, and one unit is enough to read: the server reports the type None exactly
// when the property does not exist.
bool has_property(::Display* display, Window window, Atom property) {
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, property, 0, 1, False, AnyPropertyType, &type, &format,
                         &items, &after, &data) != Success) {
    return false;
  }
  if (data) XFree(data);
  return type != None;
}

// GtkPlug marks the window it embeds with _XEMBED_INFO; inside a tray it is no longer a child
// of the root window.
void find_docked(::Display* display, Window window, Window root, pid_t pid, Atom pid_atom,
                 Atom xembed_atom, std::vector<unsigned long>& found) {
  Window root_return = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  // A window that has gone meanwhile ends this branch of the walk; its siblings are still visited.
  if (!XQueryTree(display, window, &root_return, &parent, &children, &count)) return;
  // The parent test leaves out the root itself, whose parent is 0, and plugs that are still
  // top-level because no tray has taken them yet.
  if (parent != root && parent != 0 && has_property(display, window, xembed_atom) &&
      cardinal(display, window, pid_atom) == pid) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable)
      found.push_back(window);
  }
  // A tray may nest its icons at any depth, so the walk goes on below every window, matching or
  // not.
  for (unsigned i = 0; i < count; ++i) {
    find_docked(display, children[i], root, pid, pid_atom, xembed_atom, found);
  }
  if (children) XFree(children);
}

}  // namespace

// Finds the tray icons of the process that are embedded and visible, by walking the whole window
// tree. of_process cannot see them, as it stops at the root's children.
std::vector<unsigned long> Windows::docked(pid_t pid) const {
  std::vector<unsigned long> found;
  if (!display_) return found;
  const IgnoreXErrors ignore(display_);
  const Window root = DefaultRootWindow(display_);
  find_docked(display_, root, root, pid, XInternAtom(display_, "_NET_WM_PID", False),
              XInternAtom(display_, "_XEMBED_INFO", False), found);
  return found;
}

// Unlike click, this leaves the window where it is, which suits icons held by a tray and popups
// placed by their program.
void Windows::hover(unsigned long window, int x, int y) const {
  const IgnoreXErrors ignore(display_);
  int root_x = 0, root_y = 0;
  Window child = 0;
  XTranslateCoordinates(display_, window, DefaultRootWindow(display_), x, y, &root_x, &root_y,
                        &child);
  XTestFakeMotionEvent(display_, -1, root_x, root_y, CurrentTime);
  XSync(display_, False);
}

// Presses and releases at a point in the window; button takes X numbering, where 1 is the left
// button and 3 the right.
void Windows::press(unsigned long window, int x, int y, unsigned button) const {
  hover(window, x, y);
  XTestFakeButtonEvent(display_, button, True, CurrentTime);
  XTestFakeButtonEvent(display_, button, False, CurrentTime);
  XSync(display_, False);
}

// A window that has gone, or a missing display, gives a default Geometry and no error.
Windows::Geometry Windows::size(unsigned long window) const {
  if (!display_) return {};
  const IgnoreXErrors ignore(display_);
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display_, window, &attributes)) return {};
  return {attributes.width, attributes.height};
}

// Lists the visible popups of the process that carry the given window type, named as an atom such
// as _NET_WM_WINDOW_TYPE_TOOLTIP.
std::vector<unsigned long> Windows::popups(pid_t pid, const char* type) const {
  std::vector<unsigned long> found;
  if (!display_) return found;
  const Atom pid_atom = XInternAtom(display_, "_NET_WM_PID", False);
  const Atom type_atom = XInternAtom(display_, "_NET_WM_WINDOW_TYPE", False);
  const Atom wanted = XInternAtom(display_, type, False);
  const IgnoreXErrors ignore(display_);
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count)) {
    return found;
  }
  for (unsigned i = 0; i < count; ++i) {
    const Window w = children[i];
    XWindowAttributes attributes{};
    // Menus and tooltips set override_redirect to bypass the window manager, which tells them from
    // ordinary windows. The pid is compared last, as it costs a further request.
    if (!XGetWindowAttributes(display_, w, &attributes) || !attributes.override_redirect ||
        attributes.map_state != IsViewable || cardinal(display_, w, pid_atom) != pid) {
      continue;
    }
    Atom actual = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, w, type_atom, 0, 8, False, XA_ATOM, &actual, &format, &items,
                           &after, &data) == Success &&
        data) {
      const auto* types = reinterpret_cast<Atom*>(data);
      // The property is a list in order of preference, so a match at any of the first eight places
      // counts.
      if (std::find(types, types + items, wanted) != types + items) found.push_back(w);
      XFree(data);
    }
  }
  if (children) XFree(children);
  return found;
}

// Starts trayer and waits until it owns the tray selection, so that a program started afterwards
// finds a tray at once. Problems are recorded in missing_ and not thrown.
XEmbedTray::XEmbedTray() {
  gchar* trayer = g_find_program_in_path("trayer");
  if (!trayer) {
    missing_ = "trayer is not installed (scripts/deps.sh installs it)";
    return;
  }
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
  // As wide as its icons, so that it shows each that docks.
  pid_ = spawn({trayer, "--edge", "top", "--align", "right", "--widthtype", "request", "--height",
                "24", "--SetDockType", "true", "--transparent", "false"},
               env, quiet, quiet, true);
  // The argument list took a copy of the path, so GLib's string can go.
  g_free(trayer);
  close(quiet);
  ::Display* display = XOpenDisplay(nullptr);
  if (!display) {
    missing_ = "no X display";
    return;
  }
  // Each screen has its own tray selection; screen 0 gives _NET_SYSTEM_TRAY_S0.
  const Atom selection = XInternAtom(
      display, ("_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display))).c_str(), False);
  if (!spin_until([&] { return XGetSelectionOwner(display, selection) != None; }, 20s)) {
    missing_ = "trayer took no tray selection";
  }
  XCloseDisplay(display);
}

XEmbedTray::~XEmbedTray() {
  if (pid_ <= 0) return;
  kill(-pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

// Builds fresh directories and an environment from scratch, then starts the program. Nothing from
// the tester's own environment gets in unless it is named below.
Korvane::Korvane(Options options) {
  const fs::path home = dir_ / "home";
  const fs::path data = dir_ / "data";
  const fs::path runtime = dir_ / "run";
  for (const auto& d : {home, data, runtime, dir_ / "config", dir_ / "cache"}) {
    fs::create_directories(d);
  }
  // The XDG base directory rules ask for a runtime directory that its owner alone can enter.
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  data_dir_ = data / "dev.korvane.korvane";
  // Without a token or provider to store, the directory is not created, so the program meets a
  // first start.
  if (options.token || options.provider) fs::create_directories(data_dir_);
  if (options.token) write_text(data_dir_ / "token.txt", *options.token);
  if (options.provider) write_text(data_dir_ / "provider.txt", *options.provider);

  // The memory backend keeps GSettings away from the user's stored settings, and NO_AT_BRIDGE
  // stops GTK from connecting to the accessibility bus.
  std::vector<std::string> env = {
      "DBUS_SESSION_BUS_ADDRESS=" + options.bus_address,
      "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
      "XDG_CACHE_HOME=" + (dir_ / "cache").string(),
      "NO_AT_BRIDGE=1",
      "GSETTINGS_BACKEND=memory",
      "LANG=C.UTF-8",
  };
  if (!options.unset_runtime_dir) env.push_back("XDG_RUNTIME_DIR=" + runtime.string());
  if (!options.unset_home) {
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_DATA_HOME=" + data.string());
  }
  // Only what the display and the sanitizers need passes through, and the switch that turns the
  // web process's sandbox off for a measurement without it; no proxy settings.
  for (const char* name : {"DISPLAY", "XAUTHORITY", "TMPDIR", "ASAN_OPTIONS", "LSAN_OPTIONS",
                           "UBSAN_OPTIONS", "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"}) {
    // Of the names listed, DISPLAY alone contains this text, so turning x_display off drops that
    // variable and no other.
    if (!options.x_display && std::string_view(name).find("DISPLAY") != std::string_view::npos) {
      continue;
    }
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  // The test's own settings win over those above.
  for (const auto& setting : options.environment) {
    // The equals sign is kept in the name, so that "LANG=de" replaces LANG but would leave
    // LANGUAGE alone. Settings must therefore have the form NAME=value.
    const auto name = setting.substr(0, setting.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    env.push_back(setting);
  }
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  if (options.stand_in_opener) {
    const fs::path bin = dir_ / "bin";
    fs::create_directories(bin);
    // One line per run; the path holds no quote, being a directory we made.
    write_text(bin / "xdg-open",
               "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + (dir_ / "opened.txt").string() + "'\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all, fs::perm_options::replace);
    // The directory goes in front, so a lookup of xdg-open finds the script, which records its
    // arguments and opens nothing.
    path = bin.string() + ":" + path;
  }
  env.push_back("PATH=" + path);

  // With a prefix, pid_ belongs to the wrapping command; the program still shares its group unless
  // it moves to another.
  std::vector<std::string> argv = options.command_prefix;
  argv.push_back(KORVANE_BINARY);
  const int log =
      open((dir_ / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // Taken before the spawn, so times measured from it include the start of the process.
  started_ = Clock::now();
  // Both streams come from one open file and share its offset, so their output is appended in turn
  // and neither overwrites the other.
  pid_ = spawn(argv, env, log, log, true);
  close(log);
}

Korvane::~Korvane() {
  if (pid_ <= 0) return;
  // The program and the web processes it started share its process group.
  kill(-pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

bool Korvane::running() { return !has_ended(pid_); }

// Returns the result in the form of a wait status, or nullopt if the program is still running at
// the timeout. It does not reap, so it can be called again and the destructor can still kill the
// group.
std::optional<int> Korvane::wait(std::chrono::milliseconds timeout) {
  if (!spin_until([this] { return has_ended(pid_); }, timeout)) return std::nullopt;
  siginfo_t info{};
  waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  // waitid reports the bare exit code: 3 becomes 768, from which WEXITSTATUS gives 3 again. A
  // death by signal 11 returns 11 below, without the core dump flag.
  if (info.si_code == CLD_EXITED) return info.si_status << 8;  // as a wait status
  return info.si_status & 0x7f;
}

std::string Korvane::stderr_text() const { return read_text(dir_ / "stderr.txt"); }

std::vector<std::string> Korvane::opened() const {
  std::vector<std::string> lines;
  std::istringstream text(read_text(dir_ / "opened.txt"));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

}  // namespace korvane::e2e
