/*
 * Carries out one UI action on one accessibility element over D-Bus. perform first asks for the
 * element's interfaces and states through target_of, and treats a defunct element as gone. It then
 * picks the call by action name: GrabFocus for focus, SetTextContents for set_text, a range check
 * and then Properties.Set for set_value, and otherwise DoAction with the position of the name
 * among the element's own actions. Whenever req.fatal flags a reply, the function returns
 * req.failure() ahead of any refusal by the element.
 */
#include "accessibility/atspi/actions.hpp"

#include <atspi/atspi.h>

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "accessibility/atspi/replies.hpp"

namespace corvel_core::accessibility::atspi {

namespace {

using error::AppError;

constexpr const char* kAction = "org.a11y.atspi.Action";
constexpr const char* kValue = "org.a11y.atspi.Value";

// What an element is, as far as acting on it goes.
struct Target {
  Interfaces interfaces;
  // A GetState reply that cannot be read leaves this at 0, so no state bits are set.
  std::uint64_t states = 0;
};

// ref's interfaces and states; none when the element is gone (or the request failed).
std::optional<Target> target_of(Request& req, const Ref& ref) {
  // Both requests are added to one Batch before either reply is taken.
  Batch b(req.conn(), req.wait());
  const std::size_t interfaces = b.add(method(ref, kAccessible, "GetInterfaces"));
  const std::size_t states = b.add(method(ref, kAccessible, "GetState"));
  Reply ri = b.take(interfaces), rs = b.take(states);
  // A fatal reply leaves its failure on req, and perform checks that before reading nullopt as
  // "not found"; a reply that is merely not ok means the element is not there.
  if (req.fatal(ri) || req.fatal(rs)) return std::nullopt;
  if (!ri.ok() || !rs.ok()) return std::nullopt;
  Target t{interfaces_of(read_strings(ri)), read_states(rs).value_or(0)};
  // A defunct element still answers the queries but is dead, so perform reports it as not found.
  if (has_state(t.states, ATSPI_STATE_DEFUNCT)) return std::nullopt;
  return t;
}

// The answer of a call that returns a boolean: done, or the error of a refusal.
error::Result<void> expect_true(Request& req, Message m, const std::string& refused) {
  Reply r = req.call(std::move(m));
  if (req.fatal(r)) return *req.failure();
  // Anything other than a readable true counts as a refusal, including false and an unreadable
  // reply; the reply's text is appended when there is any.
  if (read_bool(r) != true) {
    return AppError::accessibility(r.text.empty() ? refused
                                                  : fmt::format("{}: {}", refused, r.text));
  }
  return {};
}

// Reads both bounds in one batch; a bound that does not read as a double is no limit on that side.
// For example, with min 0, max 100 and value 150, the request fails as a bad request naming 0 to
// 100.
error::Result<void> set_value(Request& req, const Ref& ref, std::string_view id, double value) {
  Batch b(req.conn(), req.wait());
  const std::size_t low = b.add(property_get(ref, kValue, "MinimumValue"));
  const std::size_t high = b.add(property_get(ref, kValue, "MaximumValue"));
  Reply rl = b.take(low), rh = b.take(high);
  if (req.fatal(rl) || req.fatal(rh)) return *req.failure();
  const auto min = read_double_variant(rl), max = read_double_variant(rh);
  if ((min && value < *min) || (max && value > *max)) {
    return AppError::bad_request(
        fmt::format("Value {} is outside the range of element {}: {} to {}", number_text(value), id,
                    min ? number_text(*min) : "-inf", max ? number_text(*max) : "inf"));
  }
  // Properties.Set takes the interface name, the property name, and the value inside a variant of
  // signature "d"; the variant container has to be closed before the message goes out.
  Message m = method(ref, kProperties, "Set");
  DBusMessageIter it, variant;
  const char* iface = kValue;
  const char* property = "CurrentValue";
  dbus_message_iter_init_append(m.get(), &it);
  dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &iface);
  dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &property);
  dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "d", &variant);
  dbus_message_iter_append_basic(&variant, DBUS_TYPE_DOUBLE, &value);
  dbus_message_iter_close_container(&it, &variant);
  Reply r = req.call(std::move(m));
  if (req.fatal(r)) return *req.failure();
  if (!r.ok()) {
    return AppError::accessibility(fmt::format("Element {} refused the value: {}", id, r.text));
  }
  return {};
}

}  // namespace

std::vector<std::string> action_names(Request& req, const Ref& ref) {
  // GetActions tells how many there are, under the names shown to users (translated,
  // capitalised); GetName gives each one's own name.
  Reply r = req.call(method(ref, kAction, "GetActions"));
  if (req.fatal(r)) return {};
  // An unreadable GetActions reply gives a count of 0, and so an empty list.
  const std::size_t count = read_action_names(r).value_or(std::vector<std::string>{}).size();
  Batch b(req.conn(), req.wait());
  for (std::size_t i = 0; i < count; ++i) {
    Message m = method(ref, kAction, "GetName");
    const dbus_int32_t index = static_cast<dbus_int32_t>(i);
    dbus_message_append_args(m.get(), DBUS_TYPE_INT32, &index, DBUS_TYPE_INVALID);
    b.add(std::move(m));
  }
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) {
    // Batch indexes follow the order of add, and here they run from 0 to count-1.
    Reply name = b.take(i);
    if (req.fatal(name)) return {};
    // An unreadable name becomes "" instead of being dropped, so each position still matches the
    // index DoAction expects.
    names.push_back(read_string(name).value_or(""));
  }
  return names;
}

error::Result<void> perform(Request& req, const Ref& ref, std::string_view id,
                            const UiAction& action) {
  auto target = target_of(req, ref);
  // This check comes first because target_of returns nullopt both on a failed request and for an
  // element that is gone.
  if (req.failure()) return *req.failure();
  if (!target) return element_not_found(id);
  const Interfaces& has = target->interfaces;
  if (action.name == kFocus) {
    if (!has.component) {
      return AppError::bad_request(fmt::format("Element {} cannot take the focus", id));
    }
    return expect_true(req, method(ref, "org.a11y.atspi.Component", "GrabFocus"),
                       fmt::format("Element {} did not take the focus", id));
  }
  if (action.name == kSetText) {
    // The interface alone is not enough; an element that has EditableText but lacks the EDITABLE
    // state is refused.
    if (!has.editable_text || !has_state(target->states, ATSPI_STATE_EDITABLE)) {
      return AppError::bad_request(fmt::format("Element {} has no editable text", id));
    }
    Message m = method(ref, "org.a11y.atspi.EditableText", "SetTextContents");
    // A set_text with no text sends the empty string, which clears the element.
    const char* text = action.text ? action.text->c_str() : "";
    dbus_message_append_args(m.get(), DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
    return expect_true(req, std::move(m), fmt::format("Element {} refused the text", id));
  }
  if (action.name == kSetValue) {
    if (!has.value) return AppError::bad_request(fmt::format("Element {} has no value to set", id));
    // A missing value is taken as 0, which is still checked against the bounds.
    return set_value(req, ref, id, action.value.value_or(0));
  }
  // An element without the Action interface gets an empty list, and the error then says it offers
  // none; a failure inside action_names is returned before that error.
  const auto names = has.action ? action_names(req, ref) : std::vector<std::string>{};
  if (req.failure()) return *req.failure();
  const auto it = std::find(names.begin(), names.end(), action.name);
  if (it == names.end()) {
    return AppError::bad_request(
        names.empty()
            ? fmt::format("Element {} has no action '{}'; it offers none", id, action.name)
            : fmt::format("Element {} has no action '{}'; it offers: {}", id, action.name,
                          fmt::join(names, ", ")));
  }
  Message m = method(ref, kAction, "DoAction");
  // With duplicate names, std::find takes the first, so its index goes to DoAction.
  const dbus_int32_t index = static_cast<dbus_int32_t>(it - names.begin());
  dbus_message_append_args(m.get(), DBUS_TYPE_INT32, &index, DBUS_TYPE_INVALID);
  return expect_true(req, std::move(m),
                     fmt::format("Element {} did not perform '{}'", id, action.name));
}

}  // namespace corvel_core::accessibility::atspi
