// Reading the built menu back through GTK itself.
#pragma once

#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "app_menu.h"

namespace menu_test {

inline std::vector<GtkWidget*> children_of(GtkWidget* shell) {
  std::vector<GtkWidget*> out;
  GList* list = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* l = list; l; l = l->next) out.push_back(GTK_WIDGET(l->data));
  g_list_free(list);
  return out;
}

inline const char* own_id(GtkWidget* w) {
  return static_cast<const char*>(g_object_get_data(G_OBJECT(w), ostrafen::kMenuItemIdKey));
}

// The shortcut GTK would fire the item for, as gtk_accelerator_name writes
// it; "" when the item has no live binding.
inline std::string bound_accelerator(GtkWidget* item) {
  std::string out;
  GList* closures = gtk_widget_list_accel_closures(item);
  for (GList* l = closures; l && out.empty(); l = l->next) {
    auto* closure = static_cast<GClosure*>(l->data);
    GtkAccelGroup* group = gtk_accel_group_from_accel_closure(closure);
    if (!group) continue;
    GtkAccelKey* key = gtk_accel_group_find(
        group, [](GtkAccelKey*, GClosure* c, gpointer data) -> gboolean { return c == data; },
        closure);
    if (key && key->accel_key) {
      gchar* name = gtk_accelerator_name(key->accel_key, key->accel_mods);
      out = name;
      g_free(name);
    }
  }
  g_list_free(closures);
  return out;
}

// The shortcut an item shows; for label-only shortcuts that is all it has.
inline std::string shown_accelerator(GtkWidget* item) {
  GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
  if (!GTK_IS_ACCEL_LABEL(label)) return "";
  guint key = 0;
  GdkModifierType mods = GdkModifierType(0);
  gtk_accel_label_get_accel(GTK_ACCEL_LABEL(label), &key, &mods);
  if (!key) return "";
  gchar* name = gtk_accelerator_name(key, mods);
  std::string out = name;
  g_free(name);
  return out;
}

inline std::string label_of(GtkWidget* item) {
  const char* l = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
  return l ? l : "";
}

// One line per entry: "-" separator, "> Title" submenu, "P|label" predefined,
// "N|id|label|shortcut" normal and "C0|..." / "C1|..." check items.
inline std::string describe_entry(GtkWidget* w) {
  if (GTK_IS_SEPARATOR_MENU_ITEM(w)) return "-";
  if (gtk_menu_item_get_submenu(GTK_MENU_ITEM(w))) return "> " + label_of(w);
  const char* id = own_id(w);
  if (!id) return "P|" + label_of(w);
  std::string kind = "N";
  if (GTK_IS_CHECK_MENU_ITEM(w))
    kind = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(w)) ? "C1" : "C0";
  return kind + "|" + id + "|" + label_of(w) + "|" + bound_accelerator(w);
}

// Every own item of the tree, depth first in display order.
inline void collect_own(GtkWidget* shell, std::vector<GtkWidget*>& out) {
  for (GtkWidget* w : children_of(shell)) {
    if (own_id(w)) out.push_back(w);
    if (GTK_IS_MENU_ITEM(w))
      if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(w))) collect_own(sub, out);
  }
}

inline void pump() {
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

}  // namespace menu_test
