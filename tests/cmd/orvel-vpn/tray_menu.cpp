/*
 * Talks D-Bus to a running program's tray icon and menu, taking the panel's place. Connect opens a
 * connection of its own, Owner turns a well-known name into a unique bus name, and the other
 * methods take that name as their destination. Their method calls block and go through Call, which
 * turns a failure into nullptr, so callers learn that a request failed but not why.
 */
#include "tray_menu.h"

#include <gio/gio.h>

namespace orvel::test {

namespace {

constexpr const char* kItemPath = "/org/ayatana/NotificationItem/orvel_vpn";
constexpr const char* kMenuPath = "/org/ayatana/NotificationItem/orvel_vpn/Menu";

GDBusConnection* Conn(void* p) { return static_cast<GDBusConnection*>(p); }

// Calls a method; the reply or nullptr.
GVariant* Call(void* connection, const std::string& dest, const char* path, const char* interface,
               const char* method, GVariant* args, const char* reply_type) {
  GError* error = nullptr;
  // Waits at most 5000 ms. A reply of another type than reply_type counts as an error, which lets
  // callers unpack without further checks. The caller owns the reply and must unref it.
  GVariant* reply =
      g_dbus_connection_call_sync(Conn(connection), dest.c_str(), path, interface, method, args,
                                  reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (error != nullptr) g_error_free(error);
  return reply;
}

}  // namespace

std::unique_ptr<TrayMenu> TrayMenu::Connect(const std::string& address, std::string* error) {
  GError* e = nullptr;
  // MESSAGE_BUS_CONNECTION makes GIO say Hello to the bus, which gives the connection its unique
  // name; without that step the bus would not pass its calls on.
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &e);
  if (connection == nullptr) {
    if (error != nullptr) *error = e != nullptr ? e->message : "unknown error";
    if (e != nullptr) g_error_free(e);
    return nullptr;
  }
  return std::unique_ptr<TrayMenu>(new TrayMenu(connection));
}

TrayMenu::~TrayMenu() {
  g_dbus_connection_close_sync(Conn(connection_), nullptr, nullptr);
  g_object_unref(Conn(connection_));
}

std::optional<std::string> TrayMenu::Owner(const std::string& well_known) {
  GVariant* reply =
      Call(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
           "GetNameOwner", g_variant_new("(s)", well_known.c_str()), "(s)");
  if (reply == nullptr) return std::nullopt;
  const gchar* owner = nullptr;
  g_variant_get(reply, "(&s)", &owner);
  // "&s" points into the reply, so the text is copied before the unref.
  std::string result = owner;
  g_variant_unref(reply);
  return result;
}

std::optional<std::string> TrayMenu::ItemProperty(const std::string& owner,
                                                  const std::string& name) {
  GVariant* reply = Call(connection_, owner, kItemPath, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), "(v)");
  if (reply == nullptr) return std::nullopt;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::optional<std::string> result;
  // A property that is not a string, such as a boolean, gives nullopt, just as a failed call does.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
    result = g_variant_get_string(value, nullptr);
  }
  g_variant_unref(value);
  g_variant_unref(reply);
  return result;
}

std::vector<MenuItem> TrayMenu::Items(const std::string& owner) {
  std::vector<MenuItem> items;
  const gchar* const no_properties[] = {nullptr};
  // Parent 0 is the menu's root, depth -1 asks for the whole tree, and an empty name list asks for
  // all properties. The reply is a revision and the root node (id, properties, children), hence
  // the indexes 1 and 2 below.
  GVariant* reply = Call(connection_, owner, kMenuPath, "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii^as)", 0, -1, no_properties), "(u(ia{sv}av))");
  if (reply == nullptr) return items;
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuItem item;
    GVariant* properties = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &item.id, &properties, nullptr);
    const gchar* text = nullptr;
    // Properties at their default value may be left out of the reply; MenuItem's initial values
    // then stand: enabled, no separator, no label.
    if (g_variant_lookup(properties, "label", "&s", &text)) item.label = text;
    if (g_variant_lookup(properties, "type", "&s", &text)) {
      item.separator = std::string(text) == "separator";
    }
    gboolean enabled = TRUE;
    if (g_variant_lookup(properties, "enabled", "b", &enabled)) item.enabled = enabled;
    items.push_back(item);
    g_variant_unref(properties);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return items;
}

bool TrayMenu::Click(const std::string& owner, const std::string& label) {
  // Reads the menu anew to get the entry's current id; the first exact label match is taken.
  for (const MenuItem& item : Items(owner)) {
    if (item.label != label) continue;
    GVariant* reply =
        Call(connection_, owner, kMenuPath, "com.canonical.dbusmenu", "Event",
             g_variant_new("(isvu)", item.id, "clicked", g_variant_new_int32(0), 0u), nullptr);
    // An answer shows that the event was delivered, not that its action is done.
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
  }
  return false;
}

}  // namespace orvel::test
