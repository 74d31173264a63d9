/*
 * Renders contacts and groups as debug text, a group both as a record and as the row it is stored
 * in. The struct renderers open a struct on a fresh writer, then name a field and write exactly
 * one value for it, field by field, before they close the struct and take the text. The private
 * helpers keep the same rule: each writes one complete value into the writer it is handed, which
 * is what lets them nest inside optionals, lists and JSON columns.
 */
#include "client-store/debug_texts.hpp"

#include <array>
#include <string_view>

#include "platform/proto/debug.hpp"

namespace quarnet {

namespace {

using platform::proto::Debug;
using platform::proto::render;
using platform::proto::render_personal;
using platform::proto::render_redacted;

// The value's number is the index into the names, so a table must list its names in the order of
// the enumerators' numbers, without gaps. A number past the table is written as it is: with three
// names, 1 gives the second name and 5 gives 5.
template <std::size_t N, class E>
void enum_name(Debug& d, const std::array<std::string_view, N>& names, E value) {
  const auto index = static_cast<std::size_t>(value);
  if (index < N)
    d.text(names[index]);
  else
    d.unsigned_integer(index);
}

void uuid(Debug& d, const Uuid& id) { d.text(uuid_text(id)); }

// The writer callback runs only when there is a value, so callbacks may use their argument without
// a test of their own. An absent value is still written, as none, so the field name before it
// keeps its value.
template <class T, class Write>
void some(Debug& d, const std::optional<T>& value, Write write) {
  if (!value) return d.none();
  d.open_tuple("Some");
  write(d, *value);
  d.close_tuple();
}

// The log-safe form shows a list's first elements only: a group's member lists are as long as the
// group server says.
template <class T, class Write>
void list(Debug& d, const std::vector<T>& values, Write write) {
  platform::proto::render_list(d, values, [&](const T& value) { write(d, value); });
}

// A column kept as JSON text is shown as the record it holds.
template <class Write>
void json_column(Debug& d, Write write) {
  d.open_tuple("Json");
  write(d);
  d.close_tuple();
}

void timer(Debug& d, const GroupTimer& t) {
  d.open_struct("Timer");
  d.field("duration");
  d.unsigned_integer(t.duration);
  d.close_struct();
}

void access_control(Debug& d, const AccessControl& a) {
  d.open_struct("AccessControl");
  d.field("attributes");
  enum_name(d, access_level_names, a.attributes);
  d.field("members");
  enum_name(d, access_level_names, a.members);
  d.field("add_from_invite_link");
  enum_name(d, access_level_names, a.add_from_invite_link);
  d.field("member_label");
  enum_name(d, access_level_names, a.member_label);
  d.close_struct();
}

// The id and role stay readable so that members can be told apart. Only the size of the profile
// key is handed over, so its bytes never reach the writer.
void member(Debug& d, const GroupMember& m) {
  d.open_struct("Member");
  d.field("aci");
  uuid(d, m.aci);
  d.field("role");
  enum_name(d, member_role_names, m.role);
  d.field("profile_key");
  d.redacted(m.profile_key.size());
  d.field("joined_at_revision");
  d.unsigned_integer(m.joined_at_revision);
  d.field("label");
  render_personal(d, m.label);
  d.field("label_emoji");
  render_personal(d, m.label_emoji);
  d.close_struct();
}

// A uuid alone does not say which kind of service id it belongs to, so the type is written beside
// it.
void pending_member(Debug& d, const PendingMember& m) {
  d.open_struct("PendingMember");
  d.field("uuid");
  uuid(d, m.uuid);
  d.field("service_id_type");
  enum_name(d, service_id_type_names, m.service_id_type);
  d.field("role");
  enum_name(d, member_role_names, m.role);
  d.field("added_by_aci");
  uuid(d, m.added_by_aci);
  d.field("timestamp");
  d.unsigned_integer(m.timestamp);
  d.close_struct();
}

void requesting_member(Debug& d, const RequestingMember& m) {
  d.open_struct("RequestingMember");
  d.field("aci");
  uuid(d, m.aci);
  d.field("profile_key");
  d.redacted(m.profile_key.size());
  d.field("timestamp");
  d.unsigned_integer(m.timestamp);
  d.close_struct();
}

}  // namespace

std::string sql_contact_debug(const Contacts::Row& row) {
  const ContactRecord& c = row.contact;
  Debug d(false, true);
  d.open_struct("SqlContact");
  d.field("uuid");
  uuid(d, c.uuid);
  d.field("phone_number");
  // Taken from the row, not from the contact: the contact's own phone number is not filled in
  // until the row converts.
  render_personal(d, row.phone_text);
  d.field("name");
  render_personal(d, c.name);
  d.field("profile_key");
  render_redacted(d, c.profile_key);
  d.field("expire_timer");
  d.unsigned_integer(c.expire_timer);
  d.field("expire_timer_version");
  d.unsigned_integer(c.expire_timer_version);
  d.field("inbox_position");
  d.unsigned_integer(c.inbox_position);
  d.field("avatar");
  // Only the image bytes are passed on; the content type does not appear in the text.
  some(d, c.avatar, [](Debug& dd, const ContactRecord::Avatar& a) { render_personal(dd, a.bytes); });
  d.field("destination_aci");
  some(d, c.verified.destination_aci, [](Debug& dd, const std::string& aci) { dd.text(aci); });
  d.field("identity_key");
  render(d, c.verified.identity_key);
  d.field("is_verified");
  // Three outcomes from the stored state: none stays none, 1 becomes true, and any other number
  // becomes false. Default (0) and unverified (2) therefore read the same here.
  std::optional<bool> verified;
  if (c.verified.state) verified = *c.verified.state == 1;
  render(d, verified);
  d.close_struct();
  return d.take();
}

std::string group_master_key_debug(std::span<const std::uint8_t> key) {
  Debug d(false, true);
  d.redacted(key.size());
  return d.take();
}

std::string group_debug(const GroupRecord& g) {
  Debug d(false, true);
  d.open_struct("Group");
  d.field("title");
  render_personal(d, g.title);
  d.field("avatar");
  render_personal(d, g.avatar);
  d.field("disappearing_messages_timer");
  some(d, g.disappearing_messages_timer, timer);
  d.field("access_control");
  some(d, g.access_control, access_control);
  d.field("revision");
  d.unsigned_integer(g.revision);
  d.field("members");
  list(d, g.members, member);
  d.field("pending_members");
  list(d, g.pending_members, pending_member);
  d.field("requesting_members");
  list(d, g.requesting_members, requesting_member);
  d.field("invite_link_password");
  render_redacted(d, g.invite_link_password);
  d.field("description");
  render_personal(d, g.description);
  d.close_struct();
  return d.take();
}

// Differs from group_debug in following the columns: the master key is included, and what is kept
// as JSON gets its wrapper.
std::string sql_group_debug(const Groups::Row& row) {
  const GroupRecord& g = row.group;
  Debug d(false, true);
  d.open_struct("SqlGroup");
  d.field("master_key");
  render_redacted(d, row.master_key);
  d.field("title");
  render_personal(d, g.title);
  d.field("revision");
  d.unsigned_integer(g.revision);
  d.field("invite_link_password");
  // Written without a test, so the password reads as present whatever it holds, while group_debug
  // writes it bare.
  d.open_tuple("Some");
  render_redacted(d, g.invite_link_password);
  d.close_tuple();
  d.field("access_control");
  // The optional lies outside the JSON wrapper, so a group without access control shows none and
  // no wrapper. The member lists below are not optional, and an empty one still shows its wrapper.
  some(d, g.access_control,
       [](Debug& dd, const AccessControl& a) { json_column(dd, [&](Debug& ddd) { access_control(ddd, a); }); });
  d.field("avatar");
  render_personal(d, g.avatar);
  d.field("description");
  render_personal(d, g.description);
  d.field("members");
  json_column(d, [&](Debug& dd) { list(dd, g.members, member); });
  d.field("pending_members");
  json_column(d, [&](Debug& dd) { list(dd, g.pending_members, pending_member); });
  d.field("requesting_members");
  json_column(d, [&](Debug& dd) { list(dd, g.requesting_members, requesting_member); });
  d.field("disappearing_messages_timer");
  // The bare number, where group_debug writes a struct: a duration of 3600 is shown as 3600 inside
  // the optional, with no Timer around it.
  some(d, g.disappearing_messages_timer, [](Debug& dd, const GroupTimer& t) { dd.unsigned_integer(t.duration); });
  d.close_struct();
  return d.take();
}

}  // namespace quarnet
