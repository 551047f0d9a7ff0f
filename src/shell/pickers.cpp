// The file and folder pickers: the desktop's native chooser, opened on the main thread for a
// task that waits for the choice.
#include <algorithm>
#include <filesystem>
#include <vector>

#include "shell/desktop_shell.hpp"
#include "support/errors.hpp"
#include "support/tasks.hpp"

// The memory settings store, which GIO declares apart.
#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gsettingsbackend.h>

namespace launcher_shell {

namespace support = launcher_lib::support;

namespace {

struct PickerJob {
  std::shared_ptr<std::promise<launcher_lib::PickResult>> promise;
};

// The toolkit's own chooser moves the focus to a field it has just made (its location field, on
// Ctrl+L) before that field is realized; a key event that comes first (the release of Ctrl+L)
// would be handed to it and make the toolkit complain. Such an event reaches nothing either way:
// it is stopped at the chooser's window instead.
gboolean hold_key_for_unrealized_focus(GtkWidget* window, GdkEventKey*, gpointer) {
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window));
  return focus && !gtk_widget_get_realized(focus);
}

// The chooser's location field completes a typed name inline from a list of the folder typed so
// far. Each typed "/" drops that list and starts reading the next folder, but a completion the
// toolkit queued at an earlier key still runs afterwards and looks for rows in a list that is gone
// ("gtk_tree_model_get_iter_first: assertion … failed"), once for every key typed while the folder
// is read: on a busy machine, most keys of a typed path. The field's completion is handed an empty
// list whenever the chooser takes its own away; it completes nothing, as no list does, and the
// chooser's next list replaces it.
void keep_a_completion_list(GObject* completion, GParamSpec*, gpointer) {
  auto* c = GTK_ENTRY_COMPLETION(completion);
  if (gtk_entry_completion_get_model(c)) return;
  static const char* empty_key = "zova-empty-list";
  auto* empty = static_cast<GtkTreeModel*>(g_object_get_data(completion, empty_key));
  if (!empty) {
    // As many text columns as the completion may read.
    int columns = std::max(gtk_entry_completion_get_text_column(c) + 1, 4);
    std::vector<GType> types(static_cast<std::size_t>(columns), G_TYPE_STRING);
    empty = GTK_TREE_MODEL(gtk_list_store_newv(columns, types.data()));
    g_object_set_data_full(completion, empty_key, empty, g_object_unref);
  }
  gtk_entry_completion_set_model(c, empty);
}

constexpr const char* guarded = "zova-chooser-guard";

void guard_location_field(GtkWidget* widget) {
  if (!GTK_IS_ENTRY(widget)) return;
  GtkEntryCompletion* completion = gtk_entry_get_completion(GTK_ENTRY(widget));
  if (!completion || g_object_get_data(G_OBJECT(completion), guarded)) return;
  g_object_set_data(G_OBJECT(completion), guarded, GINT_TO_POINTER(1));
  g_signal_connect(completion, "notify::model", G_CALLBACK(keep_a_completion_list), nullptr);
  keep_a_completion_list(G_OBJECT(completion), nullptr, nullptr);
}

// The location field is made when it is first asked for (Ctrl+L, or the chooser opening in its
// location mode) and takes the focus then.
void guard_focused_field(GtkWindow*, GtkWidget* focus, gpointer) {
  if (focus) guard_location_field(focus);
}

void guard_fields_within(GtkWidget* widget, gpointer) {
  guard_location_field(widget);
  if (GTK_IS_CONTAINER(widget)) gtk_container_forall(GTK_CONTAINER(widget), guard_fields_within, nullptr);
}

// Guards the choosers of the toolkit that exist now (the one a native picker falls back to is made
// with the picker); a portal's chooser is another program's.
void guard_choosers() {
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l; l = l->next) {
    if (!GTK_IS_FILE_CHOOSER_DIALOG(l->data) || g_object_get_data(G_OBJECT(l->data), guarded)) continue;
    g_object_set_data(G_OBJECT(l->data), guarded, GINT_TO_POINTER(1));
    g_signal_connect(l->data, "key-press-event", G_CALLBACK(hold_key_for_unrealized_focus), nullptr);
    g_signal_connect(l->data, "key-release-event", G_CALLBACK(hold_key_for_unrealized_focus), nullptr);
    g_signal_connect(l->data, "set-focus", G_CALLBACK(guard_focused_field), nullptr);
    guard_fields_within(GTK_WIDGET(l->data), nullptr);
  }
  g_list_free(toplevels);
}

// Without a session bus the chooser's own settings (its columns, sorting, size, location mode)
// cannot be saved: the settings store writes through the bus, and each save would complain on the
// error stream. The chooser keeps them in memory instead, starting from the user's stored values
// (read without the bus). The toolkit keeps the one settings object all its choosers use on its
// own settings under this name, made by the first chooser; this one is put there first.
void keep_chooser_settings_in_memory() {
  GtkSettings* toolkit = gtk_settings_get_default();
  const GQuark slot = g_quark_from_static_string("-gtk-file-chooser-settings");
  if (!toolkit || g_object_get_qdata(G_OBJECT(toolkit), slot)) return;
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema =
      source ? g_settings_schema_source_lookup(source, "org.gtk.Settings.FileChooser", TRUE) : nullptr;
  if (!schema) return;
  GSettingsBackend* memory = g_memory_settings_backend_new();
  GSettings* kept = g_settings_new_full(schema, memory, nullptr);
  GSettings* stored = g_settings_new_full(schema, nullptr, nullptr);
  gchar** keys = g_settings_schema_list_keys(schema);
  for (gchar** key = keys; *key; ++key) {
    if (GVariant* value = g_settings_get_user_value(stored, *key)) {
      g_settings_set_value(kept, *key, value);
      g_variant_unref(value);
    }
  }
  g_strfreev(keys);
  g_object_unref(stored);
  g_object_unref(memory);
  g_settings_schema_unref(schema);
  // As the toolkit's own: changes are held until the chooser applies them.
  g_settings_delay(kept);
  g_object_set_qdata_full(G_OBJECT(toolkit), slot, kept, g_object_unref);
}

}  // namespace

launcher_lib::PickResult DesktopShell::pick(const launcher_lib::PickerRequest& request) {
  if (support::main_thread().is_current())
    return std::unexpected(std::string("A picker cannot be opened from the main thread."));
  auto promise = std::make_shared<std::promise<launcher_lib::PickResult>>();
  auto future = promise->get_future();
  support::post_to_main([this, request, promise] { open_picker(request, promise); });
  return future.get();
}

void DesktopShell::open_picker(const launcher_lib::PickerRequest& request,
                               std::shared_ptr<std::promise<launcher_lib::PickResult>> promise) {
  if (!session_bus_usable) keep_chooser_settings_in_memory();
  bool folder = request.kind == launcher_lib::PickerRequest::Kind::folder;
  ShellWindow* parent = find(request.window);
  GtkWindow* parent_window = parent && gtk_widget_get_visible(parent->gtk) ? GTK_WINDOW(parent->gtk) : nullptr;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      request.title.c_str(), parent_window,
      folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  if (request.start_directory) gtk_file_chooser_set_current_folder(chooser, request.start_directory->c_str());
  for (const auto& f : request.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) {
      // GTK patterns are case-sensitive: "*.[zZ][iI][pP]" so GAME.ZIP shows as well.
      std::string pattern = "*.";
      for (unsigned char c : ext) {
        if (g_ascii_isalpha(c)) {
          pattern += '[';
          pattern += static_cast<char>(g_ascii_tolower(c));
          pattern += static_cast<char>(g_ascii_toupper(c));
          pattern += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
          pattern += '[';
          pattern += static_cast<char>(c);
          pattern += ']';
        } else {
          pattern += static_cast<char>(c);
        }
      }
      gtk_file_filter_add_pattern(filter, pattern.c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
  auto* job = new PickerJob{std::move(promise)};
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
        auto* j = static_cast<PickerJob*>(data);
        launcher_lib::PickResult result = std::optional<std::filesystem::path>{};
        if (response == GTK_RESPONSE_ACCEPT) {
          GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(d));
          gchar* path = file ? g_file_get_path(file) : nullptr;
          if (path) result = std::optional<std::filesystem::path>(std::filesystem::path(path));
          else result = std::unexpected(std::string(launcher_lib::not_a_local_path));
          g_free(path);
          if (file) g_object_unref(file);
        }
        j->promise->set_value(std::move(result));
        j->promise.reset();
        // Not here: the answer may come from inside the chooser's own handling of a key, which
        // would go on in a destroyed widget. Dropped once that event is over.
        g_idle_add_full(
            G_PRIORITY_DEFAULT_IDLE,
            [](gpointer dialog) -> gboolean {
              g_object_unref(dialog);
              return G_SOURCE_REMOVE;
            },
            d, nullptr);
      }),
      job, [](gpointer data, GClosure*) { delete static_cast<PickerJob*>(data); }, GConnectFlags(0));
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), parent_window != nullptr);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  guard_choosers();
}

}  // namespace launcher_shell
