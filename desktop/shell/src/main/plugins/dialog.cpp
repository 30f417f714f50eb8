// Native dialogs: file choosers and message boxes, modal to the window.
#include <gtk/gtk.h>

#include "app_handle.h"
#include "bridge.h"
#include "plugins.h"
#include "shell_plugins.h"

namespace ostrafen {

using nlohmann::json;

namespace {

// Tolerant lookup: a non-object, a missing key and a value of another type all give the empty
// string, so callers cannot tell "absent" from "wrong type" and treat both as "use the default".
std::string text_of(const json& o, const char* k) {
  if (!o.is_object()) return {};
  auto it = o.find(k);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Turns each entry of "filters" into one GtkFileFilter. An entry with the extensions "png" and
// "jpg" gets the patterns "*.png" and "*.jpg"; entries of the list that are not strings are
// skipped.
void add_filters(GtkFileChooser* chooser, const json& options) {
  auto it = options.find("filters");
  if (it == options.end() || !it->is_array()) return;
  for (const auto& f : *it) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, text_of(f, "name").c_str());
    // operator[] on a const json needs the key to exist, so contains() has to be tested first.
    if (f.contains("extensions") && f["extensions"].is_array())
      for (const auto& e : f["extensions"])
        if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
    // The chooser takes over the floating reference of the new filter, so it is not released here.
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// Runs one chooser and returns null when the user cancels, an array of paths for a multiple open,
// and otherwise a single path. Options must be an object, which dialog_command makes sure of,
// because value() throws on other types.
CommandResult file_dialog(AppHandle& app, const json& options, bool save) {
  bool directory = options.value("directory", false);
  bool multiple = options.value("multiple", false);
  // Save wins over directory: with both set, the save chooser is shown.
  GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                     : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                 : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title = text_of(options, "title");
  GtkFileChooserNative* native = gtk_file_chooser_native_new(
      title.empty() ? nullptr : title.c_str(), app.main_window(), action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  // The same condition decides below whether the result is an array, so the two must stay in step.
  gtk_file_chooser_set_select_multiple(chooser, !save && multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  std::string def = text_of(options, "defaultPath");
  if (!def.empty()) {
    // An existing directory becomes the start folder in all modes. Otherwise a save splits the
    // path, so that "/tmp/a.txt" proposes the name "a.txt" in its folder, and an open preselects
    // the file.
    bool is_dir = g_file_test(def.c_str(), G_FILE_TEST_IS_DIR);
    if (is_dir) {
      gtk_file_chooser_set_current_folder(chooser, def.c_str());
    } else if (save) {
      std::string folder = path_dirname(def);
      // A bare name such as "a.txt" has no folder part, so the chooser keeps its own start folder.
      if (def.find('/') != std::string::npos) gtk_file_chooser_set_current_folder(chooser, folder.c_str());
      gtk_file_chooser_set_current_name(chooser, path_basename(def).c_str());
    } else {
      gtk_file_chooser_set_filename(chooser, def.c_str());
    }
  }
  add_filters(chooser, options);
  // Blocks in a nested main loop until the user answers; other GTK callbacks can run meanwhile.
  gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(native));
  json result = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (!save && multiple) {
      result = json::array();
      GSList* files = gtk_file_chooser_get_filenames(chooser);
      for (GSList* l = files; l; l = l->next) {
        // The JSON value copies the text. GTK hands over both the strings and the list, hence
        // g_free for each name and g_slist_free for the list.
        result.push_back(static_cast<char*>(l->data));
        g_free(l->data);
      }
      g_slist_free(files);
    } else if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
      result = name;
      g_free(name);
    }
  }
  g_object_unref(native);
  return CommandResult::success(result);
}

CommandResult message_dialog(AppHandle& app, const json& args, const std::string& command) {
  std::string message = text_of(args, "message");
  std::string title = text_of(args, "title");
  std::string kind = text_of(args, "kind");
  // The kind "warning" or "error" decides the icon for each command. With another kind or none,
  // "message" gets the info icon and the two questions get the question icon.
  GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                        : kind == "error" ? GTK_MESSAGE_ERROR
                                          : command == "message" ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION;
  // The text goes through "%s" so that a percent sign in it, as in "50% done", is not read as a
  // format directive.
  GtkWidget* dialog = gtk_message_dialog_new(app.main_window(), GTK_DIALOG_MODAL, type,
                                             GTK_BUTTONS_NONE, "%s", message.c_str());
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  auto label = [&](const char* k, const char* fallback) {
    std::string v = text_of(args, k);
    return v.empty() ? std::string(fallback) : v;
  };
  if (command == "message") {
    gtk_dialog_add_button(GTK_DIALOG(dialog), label("okButtonLabel", "_OK").c_str(), GTK_RESPONSE_OK);
  } else if (command == "ask") {
    gtk_dialog_add_button(GTK_DIALOG(dialog), label("noButtonLabel", "_No").c_str(), GTK_RESPONSE_NO);
    gtk_dialog_add_button(GTK_DIALOG(dialog), label("yesButtonLabel", "_Yes").c_str(), GTK_RESPONSE_YES);
  } else {
    gtk_dialog_add_button(GTK_DIALOG(dialog), label("cancelButtonLabel", "_Cancel").c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), label("okButtonLabel", "_OK").c_str(), GTK_RESPONSE_OK);
  }
  // Closing the window gives a response that is neither YES nor OK, so a question then answers
  // false. "ask" accepts with YES and "confirm" with OK, which is why both are tested below.
  gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  if (command == "message") return CommandResult::success();
  return CommandResult::success(response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK);
}

CommandResult dialog_command(AppHandle& app, const PluginCall& call) {
  const std::string key = "plugin:dialog|" + call.command;
  const std::string& c = call.command;
  ArgReader r(key, call.args);
  if (c == "open" || c == "save") {
    const json* options = r.raw("options", false);
    if (options && !options->is_object()) r.fail("options", "expected an object");
    if (r.failed()) return CommandResult::failure(r.error());
    return file_dialog(app, options ? *options : json::object(), c == "save");
  }
  if (c == "message" || c == "ask" || c == "confirm") {
    r.required_string("message");
    if (r.failed()) return CommandResult::failure(r.error());
    return message_dialog(app, call.args, c);
  }
  return CommandResult::failure(not_available_text(key));
}

}  // namespace

void register_dialog_plugin(const AppContext&) { register_plugin("dialog", dialog_command); }

}  // namespace ostrafen
