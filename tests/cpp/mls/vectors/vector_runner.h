#pragma once
// Registry of MLS vector handlers, keyed by the vector file's base name
// ("crypto-basics" for crypto-basics.json). A handler checks one case and returns an
// empty string on success or a description of the first mismatch.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace mls::vectors {

using CaseHandler = std::function<std::string(const nlohmann::json& test_case)>;

std::map<std::string, CaseHandler>& registry();

struct Register {
  Register(const std::string& name, CaseHandler handler) {
    registry().emplace(name, std::move(handler));
  }
};

// Hex text to bytes; throws std::invalid_argument on malformed input.
std::vector<std::uint8_t> from_hex(const std::string& hex);
std::string to_hex(const std::vector<std::uint8_t>& bytes);

}  // namespace mls::vectors
