#pragma once
// Why the engine left a voice channel, as reported in the Disconnected event.

#include <string>
#include <string_view>
#include <variant>

namespace zandrel::engine {

struct DisconnectReason {
  struct Left {};
  struct Rejected {
    std::string reason;  // the gateway's text, unchanged
  };
  struct Removed {};
  struct Failed {
    std::string detail;  // display text of the error that ended the connection
  };

  using Variant = std::variant<Left, Rejected, Removed, Failed>;

  template <class T>
    requires std::is_constructible_v<Variant, T&&> &&
             (!std::is_same_v<std::remove_cvref_t<T>, DisconnectReason>)
  DisconnectReason(T&& reason) : value(std::forward<T>(reason)) {}  // NOLINT: implicit

  [[nodiscard]] std::string_view text() const {
    static constexpr std::string_view names[] = {"left", "rejected", "removed", "failed"};
    return names[value.index()];
  }
  // The detail text, or nullptr for the reasons that carry none.
  [[nodiscard]] const std::string* detail() const {
    if (const auto* r = std::get_if<Rejected>(&value)) return &r->reason;
    if (const auto* f = std::get_if<Failed>(&value)) return &f->detail;
    return nullptr;
  }

  Variant value;
};

}  // namespace zandrel::engine
