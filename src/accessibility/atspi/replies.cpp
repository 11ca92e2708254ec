/*
 * Decodes AT-SPI D-Bus replies by walking libdbus message iterators and checking each argument's
 * type before reading it, so a reply of another shape yields none, an empty value or a shorter
 * list instead of a value of the wrong type. The helpers in the anonymous namespace read an object
 * reference and step over basic values; each public reader first checks that the reply succeeded
 * and has arguments. read_item_cache turns a whole GetItems answer into an ItemCache and drops it
 * all when any item is malformed. The role and state helpers turn numbers into libatspi names.
 */
#include "accessibility/atspi/replies.hpp"

#include <string_view>
#include <unordered_map>
#include <utility>

namespace corvel_core::accessibility::atspi {
namespace {

// A (so) struct at it.
std::optional<Ref> read_ref(DBusMessageIter* it) {
  // The caller's iterator stays on the struct; callers step past it themselves with
  // dbus_message_iter_next.
  if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_STRUCT) return std::nullopt;
  DBusMessageIter s;
  dbus_message_iter_recurse(it, &s);
  if (dbus_message_iter_get_arg_type(&s) != DBUS_TYPE_STRING) return std::nullopt;
  const char* bus = nullptr;
  dbus_message_iter_get_basic(&s, &bus);
  // libdbus aborts on a message built with an invalid name: check it here.
  if (!dbus_validate_bus_name(bus, nullptr)) return std::nullopt;
  dbus_message_iter_next(&s);
  if (dbus_message_iter_get_arg_type(&s) != DBUS_TYPE_OBJECT_PATH) return std::nullopt;
  const char* path = nullptr;
  dbus_message_iter_get_basic(&s, &path);
  return Ref{bus, path};
}

// Reads the basic value of type at it and steps past it; false when it is not there.
template <class T>
bool next_basic(DBusMessageIter* it, int type, T& out) {
  // On a type mismatch the iterator is not moved, so the caller can still test the same place.
  if (dbus_message_iter_get_arg_type(it) != type) return false;
  dbus_message_iter_get_basic(it, &out);
  dbus_message_iter_next(it);
  return true;
}

// One a((so)(so)(so)iiassusau) item at it, for the objects of bus.
std::optional<std::pair<std::string, CachedItem>> read_cached_item(DBusMessageIter* it,
                                                                   const std::string& bus) {
  if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_STRUCT) return std::nullopt;
  DBusMessageIter s;
  dbus_message_iter_recurse(it, &s);
  // The three references are the element itself, its application and its parent, in that order;
  // the application's is only checked to be well formed.
  auto self = read_ref(&s);
  dbus_message_iter_next(&s);
  auto app = read_ref(&s);
  dbus_message_iter_next(&s);
  auto parent = read_ref(&s);
  dbus_message_iter_next(&s);
  // An item naming an object of another bus is rejected, which makes read_item_cache drop the
  // whole answer.
  if (!self || !app || !parent || self->bus != bus) return std::nullopt;
  CachedItem item;
  // A parent on another bus becomes an empty parent, so ItemCache lists the item under no path.
  item.parent = parent->bus == bus ? parent->path : std::string();
  dbus_int32_t index = 0, count = 0;
  if (!next_basic(&s, DBUS_TYPE_INT32, index) || !next_basic(&s, DBUS_TYPE_INT32, count)) {
    return std::nullopt;
  }
  item.index = index;
  item.child_count = count;
  if (dbus_message_iter_get_arg_type(&s) != DBUS_TYPE_ARRAY) return std::nullopt;
  std::vector<std::string> interfaces;
  DBusMessageIter a;
  dbus_message_iter_recurse(&s, &a);
  // Reading stops at the end of the array or at its first non-string element.
  for (const char* name = nullptr; next_basic(&a, DBUS_TYPE_STRING, name);) {
    interfaces.emplace_back(name);
  }
  item.interfaces = interfaces_of(interfaces);
  // Steps the struct's iterator over the interfaces array; a only walked the array's contents.
  dbus_message_iter_next(&s);
  const char* name = nullptr;
  const char* description = nullptr;
  dbus_uint32_t role = 0;
  if (!next_basic(&s, DBUS_TYPE_STRING, name) || !next_basic(&s, DBUS_TYPE_UINT32, role) ||
      !next_basic(&s, DBUS_TYPE_STRING, description) ||
      dbus_message_iter_get_arg_type(&s) != DBUS_TYPE_ARRAY) {
    return std::nullopt;
  }
  item.name = name;
  item.description = description;
  item.role = role;
  dbus_message_iter_recurse(&s, &a);
  dbus_uint32_t word = 0;
  // At most two words are taken, lower word first: words 16 and 1 set bits 4 and 32; a missing
  // second word leaves the high half zero.
  for (int k = 0; k < 2 && next_basic(&a, DBUS_TYPE_UINT32, word); ++k) {
    item.states |= std::uint64_t{word} << (32 * k);
  }
  // The key is the element's own path, whose bus was checked against bus above.
  return std::pair(std::move(self->path), std::move(item));
}

}  // namespace

std::optional<std::uint32_t> read_u32(const Reply& r) {
  if (!r.ok()) return std::nullopt;
  DBusMessageIter it;
  // False when the message has no arguments, which counts as a reply of the wrong shape.
  if (!dbus_message_iter_init(r.message.get(), &it)) return std::nullopt;
  // Only the first argument is read; any that follow are ignored.
  if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_UINT32) return std::nullopt;
  dbus_uint32_t v = 0;
  dbus_message_iter_get_basic(&it, &v);
  return v;
}

std::optional<std::int32_t> read_i32(const Reply& r) {
  if (!r.ok()) return std::nullopt;
  DBusMessageIter it;
  if (!dbus_message_iter_init(r.message.get(), &it)) return std::nullopt;
  dbus_int32_t v = 0;
  if (!next_basic(&it, DBUS_TYPE_INT32, v)) return std::nullopt;
  return v;
}

std::optional<bool> read_bool(const Reply& r) {
  if (!r.ok()) return std::nullopt;
  DBusMessageIter it;
  if (!dbus_message_iter_init(r.message.get(), &it)) return std::nullopt;
  dbus_bool_t v = FALSE;
  if (!next_basic(&it, DBUS_TYPE_BOOLEAN, v)) return std::nullopt;
  // Any nonzero boolean reads as true.
  return v != FALSE;
}

std::optional<Ref> read_ref_variant(const Reply& r) {
  if (!r.ok()) return std::nullopt;
  DBusMessageIter it, v;
  if (!dbus_message_iter_init(r.message.get(), &it)) return std::nullopt;
  if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_VARIANT) return std::nullopt;
  dbus_message_iter_recurse(&it, &v);
  // The variant must hold a (so) struct with a valid bus name, as read_ref requires.
  return read_ref(&v);
}

std::optional<std::vector<std::string>> read_action_names(const Reply& r) {
  if (!r.ok()) return std::nullopt;
  DBusMessageIter it, a;
  if (!dbus_message_iter_init(r.message.get(), &it)) return std::nullopt;
  if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY) return std::nullopt;
  dbus_message_iter_recurse(&it, &a);
  std::vector<std::string> out;
  // Stops at the first element that is not a struct, so an array of another element type gives an
  // empty list.
  while (dbus_message_iter_get_arg_type(&a) == DBUS_TYPE_STRUCT) {
    DBusMessageIter s;
    dbus_message_iter_recurse(&a, &s);
    const char* name = nullptr;
    // Only the first string of each struct is kept; a struct that does not start with a string
    // fails the whole reply.
    if (!next_basic(&s, DBUS_TYPE_STRING, name)) return std::nullopt;
    out.emplace_back(name);
    dbus_message_iter_next(&a);
  }
  return out;
}

std::vector<std::string> state_names(std::uint64_t mask) {
  std::vector<std::string> out;
  // The enum class is referenced for the lookups and released below; bit k of mask is looked up as
  // state number k.
  auto* states = static_cast<GEnumClass*>(g_type_class_ref(atspi_state_type_get_type()));
  for (unsigned bit = 0; bit < 64; ++bit) {
    if (!((mask >> bit) & 1u)) continue;
    // Set bits with no enum value of that number are skipped: a mask of 0b101 yields at most the
    // nicks of states 0 and 2.
    if (const GEnumValue* v = g_enum_get_value(states, static_cast<gint>(bit))) {
      out.emplace_back(v->value_nick);
    }
  }
  g_type_class_unref(states);
  return out;
}

std::optional<std::string> read_string(const Reply& r) {
  if (!r.ok()) return std::nullopt;
  DBusMessageIter it;
  if (!dbus_message_iter_init(r.message.get(), &it)) return std::nullopt;
  if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_STRING) return std::nullopt;
  const char* s = nullptr;
  dbus_message_iter_get_basic(&it, &s);
  return std::string(s);
}

std::optional<std::vector<Ref>> read_refs(const Reply& r) {
  if (!r.ok()) return std::nullopt;
  DBusMessageIter it, a;
  if (!dbus_message_iter_init(r.message.get(), &it)) return std::nullopt;
  if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY) return std::nullopt;
  dbus_message_iter_recurse(&it, &a);
  std::vector<Ref> out;
  // Unlike read_strings, any element that is not a valid (so) struct fails the whole list.
  while (dbus_message_iter_get_arg_type(&a) != DBUS_TYPE_INVALID) {
    auto ref = read_ref(&a);
    if (!ref) return std::nullopt;
    out.push_back(std::move(*ref));
    dbus_message_iter_next(&a);
  }
  return out;
}

std::optional<std::uint64_t> read_states(const Reply& r) {
  if (!r.ok()) return std::nullopt;
  DBusMessageIter it, a;
  if (!dbus_message_iter_init(r.message.get(), &it)) return std::nullopt;
  if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY) return std::nullopt;
  dbus_message_iter_recurse(&it, &a);
  std::uint64_t mask = 0;
  // Words past the second are ignored, and an empty array gives mask 0 rather than none.
  for (int word = 0; word < 2 && dbus_message_iter_get_arg_type(&a) == DBUS_TYPE_UINT32; ++word) {
    dbus_uint32_t v = 0;
    dbus_message_iter_get_basic(&a, &v);
    mask |= std::uint64_t{v} << (32 * word);
    dbus_message_iter_next(&a);
  }
  return mask;
}

bool has_state(std::uint64_t mask, AtspiStateType s) {
  // Bit s of the mask, in the same packing read_states and read_cached_item use.
  return (mask >> static_cast<unsigned>(s)) & 1u;
}

ItemCache read_item_cache(const Reply& r, const std::string& bus) {
  std::unordered_map<std::string, CachedItem> items;
  DBusMessageIter it, a;
  // A failed reply, no arguments or a non-array all give an empty cache.
  if (!r.ok() || !dbus_message_iter_init(r.message.get(), &it) ||
      dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY) {
    return {};
  }
  dbus_message_iter_recurse(&it, &a);
  while (dbus_message_iter_get_arg_type(&a) != DBUS_TYPE_INVALID) {
    auto item = read_cached_item(&a, bus);
    // One malformed item discards every item read so far.
    if (!item) return {};
    // A path listed twice keeps its last entry.
    items.insert_or_assign(std::move(item->first), std::move(item->second));
    dbus_message_iter_next(&a);
  }
  return ItemCache(std::move(items));
}

std::vector<std::string> read_strings(const Reply& r) {
  std::vector<std::string> out;
  // Returns an empty list rather than none, so a failed call and an empty array look alike to the
  // caller.
  if (!r.ok()) return out;
  DBusMessageIter it, a;
  if (!dbus_message_iter_init(r.message.get(), &it)) return out;
  if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY) return out;
  dbus_message_iter_recurse(&it, &a);
  while (dbus_message_iter_get_arg_type(&a) == DBUS_TYPE_STRING) {
    const char* s = nullptr;
    dbus_message_iter_get_basic(&a, &s);
    out.emplace_back(s);
    dbus_message_iter_next(&a);
  }
  return out;
}

std::optional<Names> read_names(const Reply& r) {
  if (!r.ok()) return std::nullopt;
  DBusMessageIter it, a;
  if (!dbus_message_iter_init(r.message.get(), &it)) return std::nullopt;
  if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY) return std::nullopt;
  dbus_message_iter_recurse(&it, &a);
  Names out;
  // Entries whose key or variant is not a string are skipped, other keys are ignored, and a
  // missing key leaves its field empty.
  while (dbus_message_iter_get_arg_type(&a) == DBUS_TYPE_DICT_ENTRY) {
    DBusMessageIter e, v;
    dbus_message_iter_recurse(&a, &e);
    const char* key = nullptr;
    if (dbus_message_iter_get_arg_type(&e) == DBUS_TYPE_STRING) {
      dbus_message_iter_get_basic(&e, &key);
      dbus_message_iter_next(&e);
      if (dbus_message_iter_get_arg_type(&e) == DBUS_TYPE_VARIANT) {
        dbus_message_iter_recurse(&e, &v);
        if (dbus_message_iter_get_arg_type(&v) == DBUS_TYPE_STRING) {
          const char* s = nullptr;
          dbus_message_iter_get_basic(&v, &s);
          // A key given twice keeps its last value.
          if (std::string_view(key) == "Name") out.name = s;
          if (std::string_view(key) == "Description") out.description = s;
        }
      }
    }
    dbus_message_iter_next(&a);
  }
  return out;
}

std::optional<double> read_double_variant(const Reply& r) {
  if (!r.ok()) return std::nullopt;
  DBusMessageIter it, v;
  if (!dbus_message_iter_init(r.message.get(), &it)) return std::nullopt;
  if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_VARIANT) return std::nullopt;
  dbus_message_iter_recurse(&it, &v);
  // Only a variant holding a double is accepted; a variant of an integer type gives none.
  if (dbus_message_iter_get_arg_type(&v) != DBUS_TYPE_DOUBLE) return std::nullopt;
  double d = 0;
  dbus_message_iter_get_basic(&v, &d);
  return d;
}

std::optional<Bounds> read_extents(const Reply& r) {
  if (!r.ok()) return std::nullopt;
  DBusMessageIter it, s;
  if (!dbus_message_iter_init(r.message.get(), &it)) return std::nullopt;
  if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_STRUCT) return std::nullopt;
  dbus_message_iter_recurse(&it, &s);
  dbus_int32_t v[4] = {};
  // Exactly four int32 fields are read and passed to Bounds in the order received; a shorter
  // struct or a field of another type gives none, while fields after the fourth are ignored.
  for (auto& x : v) {
    if (dbus_message_iter_get_arg_type(&s) != DBUS_TYPE_INT32) return std::nullopt;
    dbus_message_iter_get_basic(&s, &x);
    dbus_message_iter_next(&s);
  }
  return Bounds{static_cast<double>(v[0]), static_cast<double>(v[1]), static_cast<double>(v[2]),
                static_cast<double>(v[3])};
}

const std::vector<std::string>& atspi_role_names() {
  // Built on the first call and kept: one entry per role number below ATSPI_ROLE_LAST_DEFINED, so
  // callers index it by role and check the bound first.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (int r = 0; r < ATSPI_ROLE_LAST_DEFINED; ++r) {
      gchar* name = atspi_role_get_name(static_cast<AtspiRole>(r));
      // A role libatspi has no name for gets an empty string, keeping every later role at its own
      // index.
      out.emplace_back(name ? name : "");
      // The name from atspi_role_get_name is freed once it is copied into the list.
      g_free(name);
    }
    return out;
  }();
  return names;
}

bool is_toggle(std::uint32_t role) {
  // Five roles count as toggles; every other number, including unknown ones, does not.
  switch (role) {
    case ATSPI_ROLE_CHECK_BOX:
    case ATSPI_ROLE_TOGGLE_BUTTON:
    case ATSPI_ROLE_RADIO_BUTTON:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
      return true;
    default:
      return false;
  }
}

}  // namespace corvel_core::accessibility::atspi
