#include "shell/icon_folder.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib-unix.h>
#include <glib/gstdio.h>

#include <csignal>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "common/atomic_file.hpp"
#include "shell/gobject.hpp"

namespace korvane::shell {

namespace {

namespace fs = std::filesystem;

// The signals that end a session's programs: the folder is removed before the process goes.
constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP};

Result<std::string> encode_png(const Icon& icon) {
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
    return Error{"The tray icon image is malformed"};
  }
  GBytesPtr bytes(g_bytes_new(icon.rgba.data(), icon.rgba.size()));
  auto pixbuf = adopt(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                icon.width, icon.height, icon.width * 4));
  gchar* buffer = nullptr;
  gsize size = 0;
  GErrorPtr error;
  if (!gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &size, "png", out_ptr(error), nullptr)) {
    return Error{"Could not encode the tray icon: " +
                 std::string(error ? error->message : "unknown error")};
  }
  GCharPtr owned(buffer);
  return std::string(buffer, size);
}

// The session's runtime folder when there is one. GLib falls back to the cache folder in the
// home directory, which outlives the session: that fallback is not taken here.
Result<fs::path> make_root(const std::string& app_id, bool& temporary) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime) {
    const fs::path dir = fs::path(runtime) / app_id;
    if (g_mkdir_with_parents(dir.c_str(), 0700) == 0 && g_chmod(dir.c_str(), 0700) == 0) {
      temporary = false;
      return dir;
    }
  }
  GErrorPtr error;
  GCharPtr made(g_dir_make_tmp((app_id + "-XXXXXX").c_str(), out_ptr(error)));
  if (!made) {
    return Error{"Could not create a folder for the tray icon: " +
                 std::string(error ? error->message : "unknown error")};
  }
  temporary = true;
  return fs::path(made.get());
}

bool can_decode_svg() {
  Owned<GSList, g_slist_free> formats(gdk_pixbuf_get_formats());
  for (GSList* l = formats.get(); l; l = l->next) {
    GCharPtr name(gdk_pixbuf_format_get_name(static_cast<GdkPixbufFormat*>(l->data)));
    if (g_strcmp0(name.get(), "svg") == 0) return true;
  }
  return false;
}

// Pixels across of a size folder's name ("48x48"); 0 for "scalable".
int folder_pixels(std::string_view size) {
  int pixels = 0;
  for (char c : size) {
    if (c < '0' || c > '9') break;
    pixels = pixels * 10 + (c - '0');
  }
  return pixels;
}

// The one picture for hosts that search nothing but this folder: the scalable one, which GTK
// draws sharp at every size it is asked for, when this machine can draw it; else the largest.
const ThemeIcon* unthemed_choice(std::span<const ThemeIcon> icons) {
  const ThemeIcon* best = nullptr;
  for (const auto& icon : icons) {
    if (icon.type == "svg") {
      if (can_decode_svg()) return &icon;
      continue;
    }
    if (!best || folder_pixels(icon.size) > folder_pixels(best->size)) best = &icon;
  }
  return best;
}

}  // namespace

struct IconFolder::Ending {
  IconFolder* folder;
  int signal;
};

IconFolder::IconFolder(fs::path root, std::string name, bool temporary)
    : root_(std::move(root)), name_(std::move(name)), temporary_(temporary) {
  // The process leaves without destructors on most paths, and a signal ends it without any:
  // the folder is removed on the exit path (by the tray that owns it) and before a signal's end.
  if (!temporary_) return;
  for (int signal : kEndingSignals) {
    signal_sources_.emplace_back(
        g_unix_signal_add_full(G_PRIORITY_HIGH, signal, on_signal, new Ending{this, signal},
                               [](gpointer data) { delete static_cast<Ending*>(data); }));
  }
}

gboolean IconFolder::on_signal(gpointer data) {
  const auto* ending = static_cast<Ending*>(data);
  std::error_code ignored;
  fs::remove_all(ending->folder->root_, ignored);
  // Then the end the signal would have brought without us, status and all.
  std::signal(ending->signal, SIG_DFL);
  std::raise(ending->signal);
  return G_SOURCE_CONTINUE;
}

Result<std::unique_ptr<IconFolder>> IconFolder::write(const std::string& app_id,
                                                      std::span<const ThemeIcon> icons,
                                                      const Icon& fallback) {
  std::string fallback_png;
  if (icons.empty()) {
    auto png = encode_png(fallback);
    if (!png) return Error{png.error()};
    fallback_png = std::move(png).value();
  }
  bool temporary = false;
  auto root = make_root(app_id, temporary);
  if (!root) return Error{root.error()};
  std::unique_ptr<IconFolder> self(new IconFolder(root.value(), app_id, temporary));

  // Hosts find the icon in one of two ways. Most add this folder to a full icon theme: the
  // system's hicolor index describes the size folders below, and the host picks the picture
  // drawn for the size it shows. Some (waybar) search this folder alone, where no theme has an
  // index and GTK finds only a picture lying at the top, unthemed, which it scales. No
  // index.theme of our own: a host that searches this folder ahead of the system's would take
  // it for the whole hicolor theme and lose every size folder it does not name, with other
  // applications' icons in them. A theme under another name would be asked by no host.
  const auto place = [&](std::string_view size, std::string_view type,
                         std::span<const std::uint8_t> bytes) -> Result<void> {
    const fs::path dir = size.empty() ? self->root_ : self->root_ / "hicolor" / size / "apps";
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
      return Error{"Could not create " + dir.string() + ": " + g_strerror(errno)};
    }
    auto written =
        write_file_atomically(dir, app_id + "." + std::string(type),
                              {reinterpret_cast<const char*>(bytes.data()), bytes.size()}, 0666,
                              Permissions::kMaskedByUmask);
    if (!written) return Error{"Could not write the tray icon: " + written.error()};
    return {};
  };
  if (icons.empty()) {
    const std::string size = std::to_string(fallback.width) + "x" + std::to_string(fallback.height);
    const std::span<const std::uint8_t> bytes{
        reinterpret_cast<const std::uint8_t*>(fallback_png.data()), fallback_png.size()};
    for (std::string_view folder : {std::string_view(size), std::string_view()}) {
      if (auto written = place(folder, "png", bytes); !written) return Error{written.error()};
    }
  }
  for (const auto& icon : icons) {
    if (auto written = place(icon.size, icon.type, icon.bytes); !written) {
      return Error{written.error()};
    }
  }
  if (const ThemeIcon* top = unthemed_choice(icons)) {
    if (auto written = place({}, top->type, top->bytes); !written) return Error{written.error()};
  }
  return self;
}

IconFolder::~IconFolder() {
  // The handlers go first: a signal that comes while the folder is being removed ends the
  // process as it would have without us.
  signal_sources_.clear();
  if (temporary_) {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
}

}  // namespace korvane::shell
