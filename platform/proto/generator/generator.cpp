#include "platform/proto/generator/generator.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/unknown_field_set.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace platform::proto::generator {
namespace {

namespace gp = google::protobuf;
using gp::Descriptor;
using gp::EnumDescriptor;
using gp::FieldDescriptor;
using gp::FileDescriptor;
using gp::OneofDescriptor;

// The numbers of the field options in platform/proto/options.proto.
constexpr int kSecretOption = 51001;
constexpr int kPersonalOption = 51002;

struct GenerationError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

const std::set<std::string>& cpp_keywords() {
  static const std::set<std::string> words = {
      "alignas",     "alignof",   "and",        "and_eq",    "asm",      "auto",         "bitand",
      "bitor",       "bool",      "break",      "case",      "catch",    "char",         "char8_t",
      "char16_t",    "char32_t",  "class",      "compl",     "concept",  "const",        "consteval",
      "constexpr",   "constinit", "const_cast", "continue",  "co_await", "co_return",    "co_yield",
      "decltype",    "default",   "delete",     "do",        "double",   "dynamic_cast", "else",
      "enum",        "explicit",  "export",     "extern",    "false",    "float",        "for",
      "friend",      "goto",      "if",         "inline",    "int",      "long",         "mutable",
      "namespace",   "new",       "noexcept",   "not",       "not_eq",   "nullptr",      "operator",
      "or",          "or_eq",     "private",    "protected", "public",   "register",     "reinterpret_cast",
      "requires",    "return",    "short",      "signed",    "sizeof",   "static",       "static_assert",
      "static_cast", "struct",    "switch",     "template",  "this",     "thread_local", "throw",
      "true",        "try",       "typedef",    "typeid",    "typename", "union",        "unsigned",
      "using",       "virtual",   "void",       "volatile",  "wchar_t",  "while",        "xor",
      "xor_eq",      "NULL",      "errno"};
  return words;
}

std::string cpp_name(const std::string& name) { return cpp_keywords().count(name) ? name + "_" : name; }

// The field name in decode-error contexts and in the debug rendering.
std::string display_name(const std::string& name) { return name == "type" ? "r#type" : name; }

std::string camel_case(const std::string& snake) {
  std::string out;
  bool upper = true;
  for (char c : snake) {
    if (c == '_') {
      upper = true;
    } else {
      out.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
      upper = false;
    }
  }
  return out;
}

std::string cpp_namespace(const FileDescriptor* file) {
  std::string ns = file->package();
  std::string out;
  for (char c : ns) {
    if (c == '.') {
      out += "::";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// `Outer.Inner` relative to the package, flattened to `Outer_Inner`.
template <class D>
std::string flat_name(const D* d) {
  std::string full = d->full_name();
  const std::string& package = d->file()->package();
  if (!package.empty()) full = full.substr(package.size() + 1);
  std::replace(full.begin(), full.end(), '.', '_');
  return full;
}

template <class D>
std::string qualified_name(const D* d) {
  std::string ns = cpp_namespace(d->file());
  return (ns.empty() ? "::" : "::" + ns + "::") + flat_name(d);
}

std::string strip_proto(const std::string& name) {
  return name.size() > 6 && name.substr(name.size() - 6) == ".proto" ? name.substr(0, name.size() - 6) : name;
}

// True when the field carries our boolean option `number` set to true.
bool has_option(const FieldDescriptor* field, int number) {
  const gp::FieldOptions& options = field->options();
  const gp::UnknownFieldSet& unknown = options.GetReflection()->GetUnknownFields(options);
  for (int i = 0; i < unknown.field_count(); ++i) {
    const gp::UnknownField& f = unknown.field(i);
    if (f.number() == number && f.type() == gp::UnknownField::TYPE_VARINT && f.varint() != 0) {
      return true;
    }
  }
  return false;
}

bool is_secret(const FieldDescriptor* field) { return has_option(field, kSecretOption); }
bool is_personal(const FieldDescriptor* field) { return has_option(field, kPersonalOption); }

std::string value_type(const FieldDescriptor* field) {
  switch (field->type()) {
    case FieldDescriptor::TYPE_UINT32:
    case FieldDescriptor::TYPE_FIXED32: return "std::uint32_t";
    case FieldDescriptor::TYPE_INT32:
    case FieldDescriptor::TYPE_SINT32:
    case FieldDescriptor::TYPE_SFIXED32:
    case FieldDescriptor::TYPE_ENUM: return "std::int32_t";
    case FieldDescriptor::TYPE_UINT64:
    case FieldDescriptor::TYPE_FIXED64: return "std::uint64_t";
    case FieldDescriptor::TYPE_INT64:
    case FieldDescriptor::TYPE_SINT64:
    case FieldDescriptor::TYPE_SFIXED64: return "std::int64_t";
    case FieldDescriptor::TYPE_BOOL: return "bool";
    case FieldDescriptor::TYPE_FLOAT: return "float";
    case FieldDescriptor::TYPE_DOUBLE: return "double";
    case FieldDescriptor::TYPE_STRING: return "std::string";
    case FieldDescriptor::TYPE_BYTES: return "::platform::proto::Bytes";
    case FieldDescriptor::TYPE_MESSAGE: return qualified_name(field->message_type());
    case FieldDescriptor::TYPE_GROUP: break;
  }
  throw GenerationError("groups are not supported: " + field->full_name());
}

std::string codec(const FieldDescriptor* field) {
  const std::string c = "::platform::proto::codec::";
  switch (field->type()) {
    case FieldDescriptor::TYPE_UINT32: return c + "UInt32";
    case FieldDescriptor::TYPE_FIXED32: return c + "Fixed32";
    case FieldDescriptor::TYPE_INT32: return c + "Int32";
    case FieldDescriptor::TYPE_SINT32: return c + "SInt32";
    case FieldDescriptor::TYPE_SFIXED32: return c + "SFixed32";
    case FieldDescriptor::TYPE_ENUM: return c + "Enum";
    case FieldDescriptor::TYPE_UINT64: return c + "UInt64";
    case FieldDescriptor::TYPE_FIXED64: return c + "Fixed64";
    case FieldDescriptor::TYPE_INT64: return c + "Int64";
    case FieldDescriptor::TYPE_SINT64: return c + "SInt64";
    case FieldDescriptor::TYPE_SFIXED64: return c + "SFixed64";
    case FieldDescriptor::TYPE_BOOL: return c + "Bool";
    case FieldDescriptor::TYPE_FLOAT: return c + "Float";
    case FieldDescriptor::TYPE_DOUBLE: return c + "Double";
    case FieldDescriptor::TYPE_STRING: return c + "String";
    case FieldDescriptor::TYPE_BYTES: return c + "BytesCodec";
    case FieldDescriptor::TYPE_MESSAGE: return c + "Message<" + qualified_name(field->message_type()) + ">";
    case FieldDescriptor::TYPE_GROUP: break;
  }
  throw GenerationError("groups are not supported: " + field->full_name());
}

std::uint32_t key_value(int number, int wire) { return (static_cast<std::uint32_t>(number) << 3) | wire; }

int wire_number(const FieldDescriptor* field) {
  switch (field->type()) {
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
    case FieldDescriptor::TYPE_DOUBLE: return 1;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE: return 2;
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
    case FieldDescriptor::TYPE_FLOAT: return 5;
    default: return 0;
  }
}

std::size_t varint_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

const OneofDescriptor* real_oneof(const FieldDescriptor* field) {
  const OneofDescriptor* oneof = field->containing_oneof();
  return oneof != nullptr && !oneof->is_synthetic() ? oneof : nullptr;
}

// The struct of a oneof member, e.g. `CdnKey`; renamed when it would take its message's name.
std::string member_struct(const FieldDescriptor* field) {
  std::string name = camel_case(field->name());
  return name == flat_name(field->containing_type()) ? name + "_" : name;
}

// Renders the call that shows `expr` (an optional, a vector or a plain value of the field's type).
std::string render_call(const FieldDescriptor* field, const std::string& expr) {
  if (is_secret(field)) return "::platform::proto::render_redacted(d, " + expr + ");";
  if (is_personal(field)) {
    if (field->type() != FieldDescriptor::TYPE_STRING && field->type() != FieldDescriptor::TYPE_BYTES) {
      throw GenerationError("only text and byte fields can be personal: " + field->full_name());
    }
    return "::platform::proto::render_personal(d, " + expr + ");";
  }
  if (field->type() == FieldDescriptor::TYPE_ENUM) {
    return "::platform::proto::render_enum(d, " + expr + ", &" + qualified_name(field->enum_type()) + "::name);";
  }
  return "::platform::proto::render(d, " + expr + ");";
}

void collect(const Descriptor* message, std::vector<const Descriptor*>& messages,
             std::vector<const EnumDescriptor*>& enums) {
  messages.push_back(message);
  for (int i = 0; i < message->enum_type_count(); ++i) enums.push_back(message->enum_type(i));
  for (int i = 0; i < message->nested_type_count(); ++i) {
    const Descriptor* nested = message->nested_type(i);
    if (nested->options().map_entry()) throw GenerationError("maps are not supported: " + nested->full_name());
    collect(nested, messages, enums);
  }
}

// Messages ordered so that every message comes after those it holds by value.
std::vector<const Descriptor*> dependency_order(const std::vector<const Descriptor*>& messages) {
  std::vector<const Descriptor*> order;
  std::map<const Descriptor*, int> state;  // 1 visiting, 2 done
  std::set<const Descriptor*> in_file(messages.begin(), messages.end());
  std::function<void(const Descriptor*)> visit = [&](const Descriptor* m) {
    if (state[m] == 2) return;
    if (state[m] == 1) throw GenerationError("recursive message types are not supported: " + m->full_name());
    state[m] = 1;
    for (int i = 0; i < m->field_count(); ++i) {
      const FieldDescriptor* f = m->field(i);
      if (f->type() == FieldDescriptor::TYPE_MESSAGE && in_file.count(f->message_type())) {
        visit(f->message_type());
      }
    }
    state[m] = 2;
    order.push_back(m);
  };
  for (const Descriptor* m : messages) visit(m);
  return order;
}

// One step of the encoding order: a field, or a oneof at the place of its lowest member.
struct EncodeItem {
  int number;
  const FieldDescriptor* field;
  const OneofDescriptor* oneof;
};

std::vector<EncodeItem> encode_order(const Descriptor* m) {
  std::vector<EncodeItem> items;
  for (int i = 0; i < m->field_count(); ++i) {
    const FieldDescriptor* f = m->field(i);
    if (real_oneof(f) == nullptr) items.push_back({f->number(), f, nullptr});
  }
  for (int i = 0; i < m->real_oneof_decl_count(); ++i) {
    const OneofDescriptor* o = m->oneof_decl(i);
    int lowest = o->field(0)->number();
    for (int k = 1; k < o->field_count(); ++k) lowest = std::min(lowest, o->field(k)->number());
    items.push_back({lowest, nullptr, o});
  }
  std::sort(items.begin(), items.end(), [](const EncodeItem& a, const EncodeItem& b) { return a.number < b.number; });
  return items;
}

class FileGenerator {
 public:
  explicit FileGenerator(const FileDescriptor* file) : file_(file) {
    for (int i = 0; i < file->enum_type_count(); ++i) enums_.push_back(file->enum_type(i));
    for (int i = 0; i < file->message_type_count(); ++i) collect(file->message_type(i), messages_, enums_);
    messages_ = dependency_order(messages_);
  }

  std::string header() {
    std::ostringstream h;
    h << "// Generated by protoc-gen-ovla from " << file_->name() << ". Do not edit.\n";
    h << "#pragma once\n\n#include <cstdint>\n#include <optional>\n#include <string>\n#include <string_view>\n"
         "#include <variant>\n#include <vector>\n\n#include \"platform/proto/message.hpp\"\n";
    for (int i = 0; i < file_->dependency_count(); ++i) {
      const FileDescriptor* dep = file_->dependency(i);
      if (dep->message_type_count() == 0 && dep->enum_type_count() == 0) continue;  // options only
      h << "#include \"" << strip_proto(dep->name()) << ".pb.hpp\"\n";
    }
    std::string ns = cpp_namespace(file_);
    if (!ns.empty()) h << "\nnamespace " << ns << " {\n";
    for (const EnumDescriptor* e : enums_) {
      h << "\nstruct " << flat_name(e) << " {\n";
      for (int i = 0; i < e->value_count(); ++i) {
        h << "  static constexpr std::int32_t " << cpp_name(e->value(i)->name()) << " = " << e->value(i)->number()
          << ";\n";
      }
      h << "  // The value's name, or nothing for a number the enum does not list.\n";
      h << "  static std::optional<std::string_view> name(std::int32_t number);\n};\n";
    }
    h << "\n";
    for (const Descriptor* m : messages_) h << "struct " << flat_name(m) << ";\n";
    for (const Descriptor* m : messages_) h << struct_definition(m);
    h << "\n";
    for (const Descriptor* m : messages_) {
      std::string t = flat_name(m);
      h << "::platform::proto::Status proto_merge_field(" << t
        << "& m, ::platform::proto::Key key, ::platform::proto::Reader& r, int budget);\n";
      h << "std::size_t proto_encoded_len(const " << t << "& m);\n";
      h << "void proto_write_fields(const " << t << "& m, ::platform::proto::Writer& w);\n";
      h << "void proto_render(::platform::proto::Debug& d, const " << t << "& m);\n";
      h << "void proto_wipe_secrets(" << t << "& m);\n";
    }
    if (!ns.empty()) h << "\n}  // namespace " << ns << "\n";
    return h.str();
  }

  std::string source(const std::string& header_path) {
    std::ostringstream s;
    s << "// Generated by protoc-gen-ovla from " << file_->name() << ". Do not edit.\n";
    s << "#include \"" << header_path << "\"\n\n";
    std::string ns = cpp_namespace(file_);
    if (!ns.empty()) s << "namespace " << ns << " {\n";
    for (const EnumDescriptor* e : enums_) {
      s << "\nstd::optional<std::string_view> " << flat_name(e) << "::name(std::int32_t number) {\n";
      s << "  switch (number) {\n";
      std::set<int> seen;
      for (int i = 0; i < e->value_count(); ++i) {
        if (!seen.insert(e->value(i)->number()).second) continue;  // aliases show the first name
        s << "    case " << e->value(i)->number() << ": return \"" << e->value(i)->name() << "\";\n";
      }
      s << "    default: return std::nullopt;\n  }\n}\n";
    }
    for (const Descriptor* m : messages_) {
      s << merge_function(m) << encoded_len_function(m) << write_function(m) << render_function(m) << wipe_function(m);
    }
    if (!ns.empty()) s << "\n}  // namespace " << ns << "\n";
    return s.str();
  }

 private:
  std::string struct_definition(const Descriptor* m) {
    std::ostringstream h;
    std::string t = flat_name(m);
    h << "\nstruct " << t << " {\n";
    for (int i = 0; i < m->real_oneof_decl_count(); ++i) {
      const OneofDescriptor* o = m->oneof_decl(i);
      for (int k = 0; k < o->field_count(); ++k) {
        const FieldDescriptor* f = o->field(k);
        std::string w = member_struct(f);
        h << "  struct " << w << " {\n    " << value_type(f) << " value{};\n    bool operator==(const " << w
          << "&) const = default;\n  };\n";
      }
    }
    // Nested types also under their short name (DataMessage::Quote), unless a oneof member's
    // struct takes that name.
    std::set<std::string> taken{t};
    for (int i = 0; i < m->field_count(); ++i) {
      if (real_oneof(m->field(i)) != nullptr) taken.insert(member_struct(m->field(i)));
    }
    for (int i = 0; i < m->nested_type_count(); ++i) {
      const Descriptor* nested = m->nested_type(i);
      if (!taken.count(nested->name())) h << "  using " << nested->name() << " = " << qualified_name(nested) << ";\n";
    }
    for (int i = 0; i < m->enum_type_count(); ++i) {
      const EnumDescriptor* e = m->enum_type(i);
      if (!taken.count(e->name())) h << "  using " << e->name() << " = " << qualified_name(e) << ";\n";
    }
    for (int i = 0; i < m->field_count(); ++i) {
      const FieldDescriptor* f = m->field(i);
      if (real_oneof(f) != nullptr) continue;
      if (f->is_repeated()) {
        h << "  std::vector<" << value_type(f) << "> " << cpp_name(f->name()) << ";\n";
      } else if (f->has_presence()) {
        h << "  std::optional<" << value_type(f) << "> " << cpp_name(f->name()) << ";\n";
      } else {
        h << "  " << value_type(f) << " " << cpp_name(f->name()) << "{};\n";
      }
    }
    for (int i = 0; i < m->real_oneof_decl_count(); ++i) {
      const OneofDescriptor* o = m->oneof_decl(i);
      h << "  std::optional<std::variant<";
      for (int k = 0; k < o->field_count(); ++k) h << (k ? ", " : "") << member_struct(o->field(k));
      h << ">> " << cpp_name(o->name()) << ";\n";
    }
    h << "\n  bool operator==(const " << t << "&) const = default;\n};\n";
    return h.str();
  }

  std::string merge_function(const Descriptor* m) {
    std::ostringstream s;
    std::string t = flat_name(m);
    s << "\n::platform::proto::Status proto_merge_field(" << t
      << "& m, ::platform::proto::Key key, ::platform::proto::Reader& r, int budget) {\n";
    if (m->field_count() == 0) s << "  (void)m;\n";
    s << "  switch (key.field) {\n";
    for (int i = 0; i < m->field_count(); ++i) {
      const FieldDescriptor* f = m->field(i);
      const OneofDescriptor* o = real_oneof(f);
      std::string c = codec(f);
      std::string context = o ? o->name() : display_name(f->name());
      s << "    case " << f->number() << ": {\n      ::platform::proto::Status s = ";
      if (o != nullptr) {
        s << "::platform::proto::merge_oneof<" << t << "::" << member_struct(f) << ", " << c << ">(m."
          << cpp_name(o->name()) << ", key.wire, r, budget);\n";
      } else if (f->is_repeated()) {
        s << "::platform::proto::merge_repeated<" << c << ">(m." << cpp_name(f->name()) << ", key.wire, r, budget);\n";
      } else if (f->has_presence()) {
        s << "::platform::proto::merge_optional<" << c << ">(m." << cpp_name(f->name()) << ", key.wire, r, budget);\n";
      } else {
        s << "::platform::proto::merge_plain<" << c << ">(m." << cpp_name(f->name()) << ", key.wire, r, budget);\n";
      }
      s << "      if (!s) return ::platform::proto::fail_in(std::move(s), \"" << m->name() << "\", \"" << context
        << "\");\n      return s;\n    }\n";
    }
    s << "    default:\n      return ::platform::proto::skip_field(r, key, budget);\n  }\n}\n";
    return s.str();
  }

  // Emits, for each present field in encoding order, `on_value(field, key, expr)` or, for a packed
  // repeated field, `on_packed(field, key, expr)`.
  template <class OnValue, class OnPacked>
  std::string each_encoded(const Descriptor* m, OnValue on_value, OnPacked on_packed) {
    std::ostringstream s;
    for (const EncodeItem& item : encode_order(m)) {
      if (item.oneof != nullptr) {
        const OneofDescriptor* o = item.oneof;
        s << "  if (m." << cpp_name(o->name()) << ") {\n    switch (m." << cpp_name(o->name()) << "->index()) {\n";
        for (int k = 0; k < o->field_count(); ++k) {
          const FieldDescriptor* f = o->field(k);
          s << "      case " << k << ": "
            << on_value(f, "std::get<" + std::to_string(k) + ">(*m." + cpp_name(o->name()) + ").value") << " break;\n";
        }
        s << "    }\n  }\n";
        continue;
      }
      const FieldDescriptor* f = item.field;
      std::string name = "m." + cpp_name(f->name());
      if (f->is_repeated()) {
        if (f->is_packed()) {
          s << "  if (!" << name << ".empty()) {\n" << on_packed(f, name) << "  }\n";
        } else {
          s << "  for (const auto& e : " << name << ") " << on_value(f, "e") << "\n";
        }
      } else if (f->has_presence()) {
        s << "  if (" << name << ") " << on_value(f, "*" + name) << "\n";
      } else {
        s << "  if (!::platform::proto::is_default(" << name << ")) " << on_value(f, name) << "\n";
      }
    }
    return s.str();
  }

  std::string encoded_len_function(const Descriptor* m) {
    std::ostringstream s;
    s << "\nstd::size_t proto_encoded_len(const " << flat_name(m) << "& m) {\n  std::size_t n = 0;\n";
    if (m->field_count() == 0) s << "  (void)m;\n";
    s << each_encoded(
        m,
        [](const FieldDescriptor* f, const std::string& expr) {
          return "n += " + std::to_string(varint_size(key_value(f->number(), wire_number(f)))) + " + " + codec(f) +
                 "::len(" + expr + ");";
        },
        [](const FieldDescriptor* f, const std::string& name) {
          return "    std::size_t body = 0;\n    for (const auto& e : " + name + ") body += " + codec(f) +
                 "::len(e);\n    n += " + std::to_string(varint_size(key_value(f->number(), 2))) +
                 " + ::platform::proto::varint_len(body) + body;\n";
        });
    s << "  return n;\n}\n";
    return s.str();
  }

  std::string write_function(const Descriptor* m) {
    std::ostringstream s;
    s << "\nvoid proto_write_fields(const " << flat_name(m) << "& m, ::platform::proto::Writer& w) {\n";
    if (m->field_count() == 0) s << "  (void)m;\n  (void)w;\n";
    s << each_encoded(
        m,
        [](const FieldDescriptor* f, const std::string& expr) {
          return "{ w.varint(" + std::to_string(key_value(f->number(), wire_number(f))) + "); " + codec(f) +
                 "::write(w, " + expr + "); }";
        },
        [](const FieldDescriptor* f, const std::string& name) {
          return "    std::size_t body = 0;\n    for (const auto& e : " + name + ") body += " + codec(f) +
                 "::len(e);\n    w.varint(" + std::to_string(key_value(f->number(), 2)) +
                 ");\n    w.varint(body);\n    for (const auto& e : " + name + ") " + codec(f) + "::write(w, e);\n";
        });
    s << "}\n";
    return s.str();
  }

  // Regular fields in declaration order, then the oneofs.
  std::string render_function(const Descriptor* m) {
    std::ostringstream s;
    s << "\nvoid proto_render(::platform::proto::Debug& d, const " << flat_name(m) << "& m) {\n";
    if (m->field_count() == 0) s << "  (void)m;\n";
    s << "  d.open_struct(\"" << m->name() << "\");\n";
    for (int i = 0; i < m->field_count(); ++i) {
      const FieldDescriptor* f = m->field(i);
      if (real_oneof(f) != nullptr) continue;
      s << "  d.field(\"" << display_name(f->name()) << "\");\n  " << render_call(f, "m." + cpp_name(f->name()))
        << "\n";
    }
    for (int i = 0; i < m->real_oneof_decl_count(); ++i) {
      const OneofDescriptor* o = m->oneof_decl(i);
      std::string name = "m." + cpp_name(o->name());
      s << "  d.field(\"" << o->name() << "\");\n";
      s << "  if (!" << name << ") {\n    d.none();\n  } else {\n    d.open_tuple(\"Some\");\n    switch (" << name
        << "->index()) {\n";
      for (int k = 0; k < o->field_count(); ++k) {
        const FieldDescriptor* f = o->field(k);
        s << "      case " << k << ":\n        d.open_tuple(\"" << camel_case(f->name()) << "\");\n        "
          << render_call(f, "std::get<" + std::to_string(k) + ">(*" + name + ").value")
          << "\n        d.close_tuple();\n        break;\n";
      }
      s << "    }\n    d.close_tuple();\n  }\n";
    }
    s << "  d.close_struct();\n}\n";
    return s.str();
  }

  // Zeroes the secret fields and descends into nested messages; nothing else is touched.
  std::string wipe_function(const Descriptor* m) {
    std::ostringstream s;
    s << "\nvoid proto_wipe_secrets(" << flat_name(m) << "& m) {\n";
    auto call = [](const FieldDescriptor* f) -> std::string {
      if (is_secret(f)) return "::platform::proto::wipe_secret";
      if (f->type() == FieldDescriptor::TYPE_MESSAGE) return "::platform::proto::wipe_nested";
      return "";
    };
    bool any = false;
    for (int i = 0; i < m->field_count(); ++i) {
      const FieldDescriptor* f = m->field(i);
      std::string c = call(f);
      if (c.empty() || real_oneof(f) != nullptr) continue;
      s << "  " << c << "(m." << cpp_name(f->name()) << ");\n";
      any = true;
    }
    for (int i = 0; i < m->real_oneof_decl_count(); ++i) {
      const OneofDescriptor* o = m->oneof_decl(i);
      for (int k = 0; k < o->field_count(); ++k) {
        std::string c = call(o->field(k));
        if (c.empty()) continue;
        s << "  if (m." << cpp_name(o->name()) << ") {\n    if (auto* p = std::get_if<" << k << ">(&*m."
          << cpp_name(o->name()) << ")) " << c << "(p->value);\n  }\n";
        any = true;
      }
    }
    if (!any) s << "  (void)m;\n";
    s << "}\n";
    return s.str();
  }

  const FileDescriptor* file_;
  std::vector<const Descriptor*> messages_;
  std::vector<const EnumDescriptor*> enums_;
};

void write_file(gp::compiler::GeneratorContext* context, const std::string& name, const std::string& text) {
  std::unique_ptr<gp::io::ZeroCopyOutputStream> stream(context->Open(name));
  gp::io::CodedOutputStream out(stream.get());
  out.WriteRaw(text.data(), static_cast<int>(text.size()));
}

}  // namespace

bool Generator::Generate(const FileDescriptor* file, const std::string& /*parameter*/,
                         gp::compiler::GeneratorContext* context, std::string* error) const {
  try {
    FileGenerator generator(file);
    std::string base = strip_proto(file->name());
    write_file(context, base + ".pb.hpp", generator.header());
    write_file(context, base + ".pb.cpp", generator.source(base + ".pb.hpp"));
    return true;
  } catch (const GenerationError& e) {
    *error = e.what();
    return false;
  }
}

}  // namespace platform::proto::generator
