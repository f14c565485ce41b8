/*
 * Serialises a GatewayMessage into compact JSON by hand. A small string builder appends tokens in
 * order, and op_name picks the "op" text from the variant's index. One write_payload overload per
 * alternative writes the members of the "d" object. Callers manage punctuation themselves: key()
 * adds the separating comma unless told the member is first, and raw() writes the braces.
 */
#include "engine/gateway_message.h"

#include <span>

#include "common/base64.h"

namespace zandrel::engine {
namespace {

class JsonWriter {
 public:
  JsonWriter() { out_.reserve(128); }

  void raw(std::string_view text) { out_.append(text); }

  // Every key and name we write is constant ASCII, but escape anyway so the writer stays
  // correct if a caller ever passes free text.
  void string(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out_.push_back('"');
    for (char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      switch (c) {
        case '"': out_.append("\\\""); break;
        case '\\': out_.append("\\\\"); break;
        case '\b': out_.append("\\b"); break;
        case '\t': out_.append("\\t"); break;
        case '\n': out_.append("\\n"); break;
        case '\f': out_.append("\\f"); break;
        case '\r': out_.append("\\r"); break;
        default:
          if (byte < 0x20) {
            out_.append("\\u00");
            out_.push_back(hex[byte >> 4]);
            out_.push_back(hex[byte & 0xf]);
          } else {
            out_.push_back(c);
          }
      }
    }
    out_.push_back('"');
  }

  void u64(std::uint64_t value) {
    // Twenty digits hold the largest uint64, 18446744073709551615. Digits are produced least
    // significant first and then pushed in reverse, so 120 fills '0','2','1' and writes "120". The
    // do-loop makes a zero value write "0".
    char digits[20];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (n > 0) out_.push_back(digits[--n]);
  }

  void boolean(bool value) { out_.append(value ? "true" : "false"); }

  // The encoded bytes go out as a quoted string without passing through string(), so they are not
  // escaped.
  void base64(std::span<const std::uint8_t> bytes) {
    out_.push_back('"');
    out_.append(base64_encode(bytes));
    out_.push_back('"');
  }

  // Writes `"name":`, preceded by a comma unless it is the first member of its object.
  void key(std::string_view name, bool first = false) {
    if (!first) out_.push_back(',');
    string(name);
    out_.push_back(':');
  }

  // Moves the buffer out, leaving the writer's string valid but unspecified, so this is the last
  // call on a writer.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

void write_payload(JsonWriter& w, const GatewayMessage::JoinVoice& m) {
  w.key("channel", true);
  w.u64(m.channel);
  w.key("self_muted");
  w.boolean(m.self_muted);
  w.key("self_deafened");
  w.boolean(m.self_deafened);
}

void write_payload(JsonWriter& w, const GatewayMessage::UpdateVoiceState& m) {
  w.key("self_muted", true);
  w.boolean(m.self_muted);
  w.key("self_deafened");
  w.boolean(m.self_deafened);
  w.key("self_stream");
  w.boolean(m.self_stream);
  w.key("self_video");
  w.boolean(m.self_video);
}

void write_payload(JsonWriter& w, const GatewayMessage::WatchVideo& m) {
  w.key("user", true);
  w.u64(m.user);
  w.key("source");
  w.string(media::video_source_text(m.source));
  w.key("watching");
  w.boolean(m.watching);
}

void write_payload(JsonWriter& w, const GatewayMessage::VoiceKeyPackage& m) {
  w.key("channel", true);
  w.u64(m.channel);
  w.key("key_package");
  w.base64(m.key_package);
}

void write_payload(JsonWriter& w, const GatewayMessage::VoiceCommit& m) {
  w.key("channel", true);
  w.u64(m.channel);
  w.key("commit");
  w.base64(m.commit);
  // The nested "welcome" object is written only when present; otherwise the key is omitted
  // entirely. Its first member passes first=true, so no comma follows the opening brace.
  if (m.welcome) {
    w.key("welcome");
    w.raw("{");
    w.key("user", true);
    w.u64(m.welcome->user);
    w.key("welcome");
    w.base64(m.welcome->welcome);
    w.raw("}");
  }
}

std::string_view op_name(const GatewayMessage::Variant& value) {
  // The names are listed in the order of the alternatives in GatewayMessage::Variant, and index()
  // selects among them. Reordering or adding alternatives requires the same change here.
  static constexpr std::string_view names[] = {"join_voice",  "leave_voice",
                                               "update_voice_state", "watch_video",
                                               "voice_key_package",  "voice_commit"};
  return names[value.index()];
}

}  // namespace

std::string gateway_message_to_json(const GatewayMessage& message) {
  JsonWriter w;
  w.raw("{");
  // For JoinVoice{channel 5} the result is
  // {"op":"join_voice","d":{"channel":5,"self_muted":false,"self_deafened":false}}.
  w.key("op", true);
  w.string(op_name(message.value));
  std::visit(
      [&w](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        // LeaveVoice has no fields, so its text is just {"op":"leave_voice"} with no "d" member.
        if constexpr (!std::is_same_v<T, GatewayMessage::LeaveVoice>) {
          w.key("d");
          w.raw("{");
          write_payload(w, m);
          w.raw("}");
        }
      },
      message.value);
  w.raw("}");
  return w.take();
}

}  // namespace zandrel::engine
