/*
 * Reads one voice event from JSON text in either of two forms: an object whose "kind" member may
 * stand anywhere among the fields, or an array whose first element is the kind and whose other
 * elements are the fields in declaration order. The readers find the kind and buffer raw JSON
 * values. kVariants says which fields each kind needs and of what type. convert checks each value
 * and turns it into a FieldValue, and build assembles the VoiceEvent.
 */
#include "engine/voice_event.h"

#include <array>
#include <optional>

#include "common/base64.h"

namespace zandrel::engine {
namespace {

using Type = JsonValue::Type;

// A name's position here is its kind index everywhere. It must match the kVariants entry, the case
// number in build and the alternative order of VoiceEvent::Variant, because kind() indexes this
// array with the variant's index.
constexpr std::array<std::string_view, 10> kKinds = {
    "ready",  "rejected", "add_member", "remove_member", "commit",
    "welcome", "create_group", "removed", "moved",        "keyframe_request"};

constexpr std::string_view kEnumName = "internally tagged enum VoiceEvent";

// U32 is read like U64 but refused above 4294967295.
enum class FieldType : std::uint8_t { U64, U32, Text, Bytes, Bool, Source };

struct Field {
  std::string_view name;
  FieldType type;
};

// One kind's fields in declaration order, with channel always first, which build relies on.
// field_count says how many of the five slots are used.
struct Variant {
  std::string_view description;  // as named in array-length messages
  std::array<Field, 5> fields;
  std::size_t field_count;
};

// Each description's element count equals its field_count; the description is quoted verbatim when
// the array form has too few elements.
constexpr std::array<Variant, 10> kVariants = {{
    {"struct variant VoiceEvent::Ready with 5 elements",
     {{{"channel", FieldType::U64},
       {"sfu", FieldType::Text},
       {"ticket", FieldType::Bytes},
       {"participant", FieldType::U32},
       {"create_group", FieldType::Bool}}},
     5},
    {"struct variant VoiceEvent::Rejected with 2 elements",
     {{{"channel", FieldType::U64}, {"reason", FieldType::Text}}},
     2},
    {"struct variant VoiceEvent::AddMember with 3 elements",
     {{{"channel", FieldType::U64}, {"user", FieldType::U64}, {"key_package", FieldType::Bytes}}},
     3},
    {"struct variant VoiceEvent::RemoveMember with 2 elements",
     {{{"channel", FieldType::U64}, {"user", FieldType::U64}}},
     2},
    {"struct variant VoiceEvent::Commit with 3 elements",
     {{{"channel", FieldType::U64}, {"sender", FieldType::U64}, {"commit", FieldType::Bytes}}},
     3},
    {"struct variant VoiceEvent::Welcome with 2 elements",
     {{{"channel", FieldType::U64}, {"welcome", FieldType::Bytes}}},
     2},
    {"struct variant VoiceEvent::CreateGroup with 1 element", {{{"channel", FieldType::U64}}}, 1},
    {"struct variant VoiceEvent::Removed with 1 element", {{{"channel", FieldType::U64}}}, 1},
    {"struct variant VoiceEvent::Moved with 2 elements",
     {{{"channel", FieldType::U64}, {"to", FieldType::U64}}},
     2},
    {"struct variant VoiceEvent::KeyframeRequest with 2 elements",
     {{{"channel", FieldType::U64}, {"source", FieldType::Source}}},
     2},
}};

// These errors carry no position, unlike the reader's own, since they concern field values rather
// than the text.
JsonReadError plain_error(std::string message) { return JsonReadError{std::move(message), {}}; }

std::string invalid_type(const JsonValue& value, std::string_view expected) {
  return "invalid type: " + describe_json_value(value) + ", expected " + std::string(expected);
}

// Lists all ten kinds in table order, each in backticks and separated by commas.
std::string unknown_kind_message(std::string_view kind) {
  std::string message = "unknown variant `" + std::string(kind) + "`, expected one of ";
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (i > 0) message += ", ";
    message += "`" + std::string(kKinds[i]) + "`";
  }
  return message;
}

// One converted field.
struct FieldValue {
  std::uint64_t number = 0;
  bool boolean = false;
  std::string text;
  std::vector<std::uint8_t> bytes;
  media::VideoSource source = media::VideoSource::Screen;
};

// Accepts a bare string such as "camera", or a one-member object such as {"camera": null} or
// {"camera": {}}. {"camera": 1} fails expecting unit, and an object with zero or two members fails
// before the name is looked up.
JsonResult<void> convert_source(const JsonValue& value, FieldValue& out) {
  const std::string* name = nullptr;
  const JsonValue* unit = nullptr;
  if (value.type == Type::String) {
    name = &value.string;
  } else if (value.type == Type::Object) {
    if (value.members.size() != 1) {
      return std::unexpected(plain_error("invalid value: map, expected map with a single key"));
    }
    name = &value.members.front().key;
    unit = &value.members.front().value;
  } else {
    return std::unexpected(plain_error(invalid_type(value, "string or map")));
  }
  // The name is checked before the unit value, so {"other": 1} reports the unknown variant rather
  // than the bad value.
  const auto source = media::video_source_from_text(*name);
  if (!source) {
    return std::unexpected(
        plain_error("unknown variant `" + *name + "`, expected `screen` or `camera`"));
  }
  if (unit != nullptr && unit->type != Type::Null &&
      !(unit->type == Type::Object && unit->members.empty())) {
    return std::unexpected(plain_error(invalid_type(*unit, "unit")));
  }
  out.source = *source;
  return {};
}

// Strings are moved out of value for Text fields, so the caller must not reuse value afterwards.
JsonResult<void> convert(FieldType type, JsonValue& value, FieldValue& out) {
  switch (type) {
    case FieldType::U64:
    case FieldType::U32: {
      const std::string_view name = type == FieldType::U64 ? "u64" : "u32";
      // I64 values get the "invalid value" wording while other non-U64 types get "invalid type".
      if (value.type == Type::I64) {
        return std::unexpected(plain_error("invalid value: " + describe_json_value(value) +
                                           ", expected " + std::string(name)));
      }
      if (value.type != Type::U64) return std::unexpected(plain_error(invalid_type(value, name)));
      // For example, 4294967296 passes as a number but is refused for participant, the only U32
      // field.
      if (type == FieldType::U32 && value.u64 > 0xFFFFFFFFu) {
        return std::unexpected(
            plain_error("invalid value: " + describe_json_value(value) + ", expected u32"));
      }
      out.number = value.u64;
      return {};
    }
    case FieldType::Bool:
      if (value.type != Type::Bool) {
        return std::unexpected(plain_error(invalid_type(value, "a boolean")));
      }
      out.boolean = value.boolean;
      return {};
    case FieldType::Text:
      if (value.type != Type::String) {
        return std::unexpected(plain_error(invalid_type(value, "a string")));
      }
      out.text = std::move(value.string);
      return {};
    case FieldType::Bytes: {
      if (value.type != Type::String) {
        return std::unexpected(plain_error(invalid_type(value, "a string")));
      }
      // Bytes fields travel as base64 strings; a decode failure passes on the decoder's message
      // without a position.
      auto decoded = base64_decode(value.string);
      if (!decoded) return std::unexpected(plain_error(decoded.error().message()));
      out.bytes = std::move(*decoded);
      return {};
    }
    case FieldType::Source:
      return convert_source(value, out);
  }
  return {};
}

// f[k] holds the k-th field listed in kVariants for this kind. The default case is kind 9,
// KeyframeRequest, since the readers only pass indices found in kKinds.
VoiceEvent build(std::size_t kind, std::array<FieldValue, 5>& f) {
  const std::uint64_t channel = f[0].number;
  switch (kind) {
    case 0:
      return VoiceEvent::Ready{channel, std::move(f[1].text), std::move(f[2].bytes),
                               static_cast<std::uint32_t>(f[3].number), f[4].boolean};
    case 1:
      return VoiceEvent::Rejected{channel, std::move(f[1].text)};
    case 2:
      return VoiceEvent::AddMember{channel, f[1].number, std::move(f[2].bytes)};
    case 3:
      return VoiceEvent::RemoveMember{channel, f[1].number};
    case 4:
      return VoiceEvent::Commit{channel, f[1].number, std::move(f[2].bytes)};
    case 5:
      return VoiceEvent::Welcome{channel, std::move(f[1].bytes)};
    case 6:
      return VoiceEvent::CreateGroup{channel};
    case 7:
      return VoiceEvent::Removed{channel};
    case 8:
      return VoiceEvent::Moved{channel, f[1].number};
    default:
      return VoiceEvent::KeyframeRequest{channel, f[1].source};
  }
}

// Fields from the members of the object form, visited in text order.
JsonResult<VoiceEvent> fields_from_members(std::size_t kind, std::vector<JsonMember>& members) {
  const Variant& variant = kVariants[kind];
  std::array<FieldValue, 5> values;
  std::array<bool, 5> set{};
  // Members whose key names no field of this kind are skipped, so unknown keys, even repeated
  // ones, pass; only a repeated known field is refused.
  for (JsonMember& member : members) {
    for (std::size_t i = 0; i < variant.field_count; ++i) {
      if (member.key != variant.fields[i].name) continue;
      if (set[i]) {
        return std::unexpected(plain_error("duplicate field `" + member.key + "`"));
      }
      // Conversion errors come in text order and take precedence over any missing field.
      if (auto r = convert(variant.fields[i].type, member.value, values[i]); !r) {
        return std::unexpected(r.error());
      }
      set[i] = true;
      break;
    }
  }
  // Example: {"kind":"moved","channel":3} converts channel, then fails here with "missing field
  // `to`".
  for (std::size_t i = 0; i < variant.field_count; ++i) {
    if (!set[i]) {
      return std::unexpected(
          plain_error("missing field `" + std::string(variant.fields[i].name) + "`"));
    }
  }
  return build(kind, values);
}

// Fields from the elements of the array form that follow the kind.
JsonResult<VoiceEvent> fields_from_elements(std::size_t kind, std::vector<JsonValue>& elements) {
  const Variant& variant = kVariants[kind];
  std::array<FieldValue, 5> values;
  for (std::size_t i = 0; i < variant.field_count; ++i) {
    // Here i is how many elements were present. So ["moved", 5] gives "invalid length 1, expected
    // struct variant VoiceEvent::Moved with 2 elements".
    if (i == elements.size()) {
      return std::unexpected(plain_error("invalid length " + std::to_string(i) + ", expected " +
                                         std::string(variant.description)));
    }
    if (auto r = convert(variant.fields[i].type, elements[i], values[i]); !r) {
      return std::unexpected(r.error());
    }
  }
  // Checked only after every declared field converted, and the count excludes the kind:
  // ["removed", 1, 2] gives "invalid length 2, expected 1 element in sequence".
  if (elements.size() > variant.field_count) {
    const std::size_t n = variant.field_count;
    return std::unexpected(plain_error("invalid length " + std::to_string(elements.size()) +
                                       ", expected " + std::to_string(n) +
                                       (n == 1 ? " element in sequence" : " elements in sequence")));
  }
  return build(kind, values);
}

// Reads the kind at the cursor (after whitespace): a string naming one of the kinds.
// Other values are read in full (arrays and objects not at all) before the refusal.
JsonResult<std::size_t> read_kind(JsonReader& reader) {
  if (!reader.skip_whitespace()) {
    return std::unexpected(reader.peek_error("EOF while parsing a value"));
  }
  const char c = reader.peek();
  if (c == '"') {
    reader.advance();
    std::string kind;
    if (auto r = reader.parse_string(kind); !r) return std::unexpected(r.error());
    // Matching is exact and case-sensitive; the error is placed after the unknown name's closing
    // quote.
    for (std::size_t i = 0; i < kKinds.size(); ++i) {
      if (kind == kKinds[i]) return i;
    }
    return std::unexpected(reader.error_here(unknown_kind_message(kind)));
  }
  // Only the type matters for the message. An array or object is recognised by its first character
  // and left unread, while a scalar is parsed so the error falls after it.
  JsonValue value;
  if (c == '[') {
    value.type = Type::Array;
  } else if (c == '{') {
    value.type = Type::Object;
  } else if (auto r = reader.parse_scalar(value); !r) {
    return std::unexpected(r.error());
  }
  return std::unexpected(reader.error_here(invalid_type(value, "variant identifier")));
}

// Object form: "kind" may stand anywhere; every other member is kept for the fields.
JsonResult<VoiceEvent> read_object_form(JsonReader& reader) {
  // All non-kind members are buffered so that their conversion waits until the kind, and with it
  // the field list, is known.
  std::optional<std::size_t> kind;
  std::vector<JsonMember> members;
  bool first = true;
  // A refusal raised at the object level is placed where the closing brace would be read.
  const auto object_error = [&reader](std::string message) {
    // Consuming the closing brace first places the error just past the object.
    if (reader.skip_whitespace() && reader.peek() == '}') reader.advance();
    return std::unexpected(reader.error_here(std::move(message)));
  };
  for (;;) {
    const auto more = reader.next_key(first);
    if (!more) return std::unexpected(more.error());
    // A false result ends the object with its closing brace still unread, which the advance after
    // the loop consumes.
    if (!*more) break;
    std::string key;
    if (auto r = reader.parse_string(key); !r) return std::unexpected(r.error());
    if (key == "kind") {
      // A second kind is refused as soon as its key is read, before its value.
      if (kind) return object_error("duplicate field `kind`");
      if (auto r = reader.parse_colon(); !r) return std::unexpected(r.error());
      // Read straight from the text, so an unknown kind stops the read before later members are
      // seen.
      const auto k = read_kind(reader);
      if (!k) return std::unexpected(k.error());
      kind = *k;
      continue;
    }
    if (auto r = reader.parse_colon(); !r) return std::unexpected(r.error());
    JsonMember& member = members.emplace_back();
    member.key = std::move(key);
    if (auto r = reader.parse_value(member.value, 1); !r) return std::unexpected(r.error());
  }
  // Checked only after the whole object, so a kind placed last works.
  if (!kind) return object_error("missing field `kind`");
  reader.advance();  // '}'
  return fields_from_members(*kind, members);
}

// Array form: the kind first, then the fields in declaration order.
JsonResult<VoiceEvent> read_array_form(JsonReader& reader) {
  bool first = true;
  auto more = reader.next_element(first);
  if (!more) return std::unexpected(more.error());
  if (!*more) {
    // Consumed so the error falls after the empty array.
    reader.advance();  // ']'
    return std::unexpected(reader.error_here("missing field `kind`"));
  }
  const auto kind = read_kind(reader);
  if (!kind) return std::unexpected(kind.error());
  std::vector<JsonValue> elements;
  for (;;) {
    more = reader.next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    // Every element is buffered before any conversion, so text errors in later elements win over
    // field errors in earlier ones.
    if (auto r = reader.parse_value(elements.emplace_back(), 1); !r) {
      return std::unexpected(r.error());
    }
  }
  reader.advance();  // ']'
  return fields_from_elements(*kind, elements);
}

}  // namespace

// Example: index 2 is AddMember and yields "add_member".
std::string_view VoiceEvent::kind() const { return kKinds[value.index()]; }

std::uint64_t VoiceEvent::channel() const {
  // Compiles only because every alternative has a channel member.
  return std::visit([](const auto& event) { return event.channel; }, value);
}

// end is written only once an object or array was opened, even if reading it then fails; for any
// other leading value it is left untouched.
JsonResult<VoiceEvent> deserialize_voice_event_prefix(std::string_view text, std::size_t& end) {
  JsonReader reader(text);
  if (!reader.skip_whitespace()) {
    return std::unexpected(reader.peek_error("EOF while parsing a value"));
  }
  const char c = reader.peek();
  if (c != '{' && c != '[') {
    // Any other value is read in full, then refused.
    JsonValue value;
    if (auto r = reader.parse_value(value, 0); !r) return std::unexpected(r.error());
    return std::unexpected(reader.error_here(invalid_type(value, kEnumName)));
  }
  reader.advance();
  // Both form readers start just inside the container, after the advance above.
  auto event = c == '{' ? read_object_form(reader) : read_array_form(reader);
  end = reader.offset();
  return event;
}

JsonResult<void> check_end_of_text(std::string_view text, std::size_t end) {
  JsonReader reader(text);
  reader.seek(end);
  // True means a non-whitespace character remains, such as a second event after the first.
  if (reader.skip_whitespace()) return std::unexpected(reader.peek_error("trailing characters"));
  return {};
}

JsonResult<VoiceEvent> deserialize_voice_event(std::string_view text) {
  std::size_t end = 0;
  auto event = deserialize_voice_event_prefix(text, end);
  // Errors inside the event take precedence over trailing characters.
  if (!event) return event;
  if (auto r = check_end_of_text(text, end); !r) return std::unexpected(r.error());
  return event;
}

}  // namespace zandrel::engine
