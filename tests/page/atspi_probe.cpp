// Reads the accessible tree over AT-SPI, as a screen reader does, from outside the program under
// test (a client in the same process would block on its own answers). Prints one JSON line per
// node of every document of one application (the process given as the argument) on the
// accessibility bus: its role, name, description, text, states, attributes and actions.
//
// With `--listen EVENT...`, it listens instead, as a screen reader that asks for those events
// does: it prints "ready" once its listeners are registered, then one JSON object per event the
// process sends (of state changes, only a notification's appearing): {"type", "role",
// "role_number", "text"}, where the text is the event's own string (an announcement's) or else
// its source's name (a notification's), until it is stopped (or after ten minutes).
#include <atspi/atspi.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

std::string take(gchar* text) {
  std::string s = text ? text : "";
  g_free(text);
  return s;
}

json describe(AtspiAccessible* node) {
  json out;
  out["role"] = take(atspi_accessible_get_role_name(node, nullptr));
  // The role's name is for people and changes between releases (at-spi2-core 2.56 calls a push
  // button "button"); its number is what screen readers act on.
  out["role_number"] = static_cast<int>(atspi_accessible_get_role(node, nullptr));
  out["name"] = take(atspi_accessible_get_name(node, nullptr));
  out["description"] = take(atspi_accessible_get_description(node, nullptr));
  json states = json::array();
  if (AtspiStateSet* set = atspi_accessible_get_state_set(node)) {
    GArray* list = atspi_state_set_get_states(set);
    for (guint i = 0; i < list->len; ++i) {
      const auto state = g_array_index(list, AtspiStateType, i);
      GEnumClass* klass = G_ENUM_CLASS(g_type_class_ref(ATSPI_TYPE_STATE_TYPE));
      GEnumValue* value = g_enum_get_value(klass, state);
      states.push_back(value ? value->value_nick : "?");
      g_type_class_unref(klass);
    }
    g_array_free(list, TRUE);
    g_object_unref(set);
  }
  out["states"] = states;
  json attributes = json::object();
  if (GHashTable* table = atspi_accessible_get_attributes(node, nullptr)) {
    GHashTableIter it;
    gpointer key = nullptr, value = nullptr;
    g_hash_table_iter_init(&it, table);
    while (g_hash_table_iter_next(&it, &key, &value)) {
      attributes[static_cast<const char*>(key)] = static_cast<const char*>(value);
    }
    g_hash_table_unref(table);
  }
  out["attributes"] = attributes;
  json actions = json::array();
  if (AtspiAction* action = atspi_accessible_get_action_iface(node)) {
    const gint n = atspi_action_get_n_actions(action, nullptr);
    for (gint i = 0; i < n; ++i)
      actions.push_back(take(atspi_action_get_action_name(action, i, nullptr)));
    g_object_unref(action);
  }
  out["actions"] = actions;
  if (AtspiText* text = atspi_accessible_get_text_iface(node)) {
    out["text"] = take(atspi_text_get_text(text, 0, -1, nullptr));
    g_object_unref(text);
  }
  return out;
}

// Collects the lines of every node inside a document.
void walk(AtspiAccessible* node, int depth, bool in_document, std::vector<std::string>& lines) {
  if (depth > 40) return;
  const std::string role = take(atspi_accessible_get_role_name(node, nullptr));
  in_document = in_document || role == "document web";
  if (in_document) {
    json line = describe(node);
    line["depth"] = depth;
    lines.push_back(line.dump());
  }
  const gint n = atspi_accessible_get_child_count(node, nullptr);
  for (gint i = 0; i < n && i < 500; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
    if (!child) continue;
    walk(child, depth + 1, in_document, lines);
    g_object_unref(child);
  }
}

void on_event(AtspiEvent* event, void* data) {
  const long pid = *static_cast<const long*>(data);
  // Of the state changes, only a notification's: every widget's showing and hiding would bury
  // it.
  const bool state = g_str_has_prefix(event->type, "object:state-changed:");
  if (event->source && atspi_accessible_get_process_id(event->source, nullptr) == pid &&
      (!state || (event->detail1 == 1 &&
                  atspi_accessible_get_role(event->source, nullptr) == ATSPI_ROLE_NOTIFICATION))) {
    json line;
    line["type"] = event->type ? event->type : "";
    line["role"] = take(atspi_accessible_get_role_name(event->source, nullptr));
    line["role_number"] = static_cast<int>(atspi_accessible_get_role(event->source, nullptr));
    const char* text =
        G_VALUE_HOLDS_STRING(&event->any_data) ? g_value_get_string(&event->any_data) : nullptr;
    line["text"] =
        text ? std::string(text) : take(atspi_accessible_get_name(event->source, nullptr));
    std::printf("%s\n", line.dump().c_str());
    std::fflush(stdout);
  }
  g_boxed_free(ATSPI_TYPE_EVENT, event);
}

int listen(long pid, const std::vector<std::string>& events) {
  AtspiEventListener* listener = atspi_event_listener_new(on_event, &pid, nullptr);
  for (const auto& event : events) {
    GError* error = nullptr;
    if (!atspi_event_listener_register(listener, event.c_str(), &error)) {
      std::fprintf(stderr, "cannot listen for %s: %s\n", event.c_str(),
                   error ? error->message : "?");
      return 1;
    }
  }
  std::printf("ready\n");
  std::fflush(stdout);
  g_timeout_add_seconds(
      600,
      +[](gpointer) -> gboolean {
        atspi_event_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  atspi_event_main();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Only the given process's own application: other programs on the bus have documents too.
  const long pid = argc > 1 ? std::atol(argv[1]) : 0;
  atspi_init();
  if (argc > 2 && std::string(argv[2]) == "--listen") {
    return listen(pid, std::vector<std::string>(argv + 3, argv + argc));
  }
  // The application registers on the bus a while after its window appears: the tree is read
  // again until it holds a document, for at most about 30 s.
  std::vector<std::string> lines;
  for (int attempt = 0; attempt < 60 && lines.empty(); ++attempt) {
    if (attempt > 0) g_usleep(500 * 1000);
    AtspiAccessible* desktop = atspi_get_desktop(0);
    const gint apps = atspi_accessible_get_child_count(desktop, nullptr);
    for (gint i = 0; i < apps; ++i) {
      AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
      if (!app) continue;
      if (pid == 0 || atspi_accessible_get_process_id(app, nullptr) == pid) {
        walk(app, 1, false, lines);
      }
      g_object_unref(app);
    }
    g_object_unref(desktop);
  }
  for (const auto& line : lines) std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  return 0;
}
