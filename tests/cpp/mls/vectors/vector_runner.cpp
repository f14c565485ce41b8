#include "vector_runner.h"

#include <cstdio>
#include <exception>
#include <fstream>
#include <stdexcept>

namespace mls::vectors {

std::map<std::string, CaseHandler>& registry() {
  static std::map<std::string, CaseHandler> handlers;
  return handlers;
}

std::vector<std::uint8_t> from_hex(const std::string& hex) {
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length");
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hex digit");
  };
  std::vector<std::uint8_t> out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  }
  return out;
}

std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

}  // namespace mls::vectors

namespace {

std::string base_name(const std::string& path) {
  auto slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (auto dot = name.rfind(".json"); dot != std::string::npos) name.resize(dot);
  return name;
}

}  // namespace

// Usage: mls_vectors FILE... ; a file's handler is chosen by its base name, so the same
// runner checks any vector file of a known format.
int main(int argc, char** argv) {
  int passed = 0, failed = 0;
  for (int a = 1; a < argc; ++a) {
    const std::string path = argv[a];
    const std::string name = base_name(path);
    auto it = mls::vectors::registry().find(name);
    if (it == mls::vectors::registry().end()) {
      std::printf("SKIP %s: no handler for this vector format\n", name.c_str());
      continue;
    }
    std::ifstream in(path);
    nlohmann::json cases;
    try {
      cases = nlohmann::json::parse(in);
    } catch (const std::exception& e) {
      std::printf("FAIL %s: unreadable: %s\n", name.c_str(), e.what());
      ++failed;
      continue;
    }
    if (!cases.is_array()) cases = nlohmann::json::array({cases});
    for (std::size_t i = 0; i < cases.size(); ++i) {
      std::string error;
      try {
        error = it->second(cases[i]);
      } catch (const std::exception& e) {
        error = std::string("exception: ") + e.what();
      }
      if (error.empty()) {
        std::printf("PASS %s[%zu]\n", name.c_str(), i);
        ++passed;
      } else {
        std::printf("FAIL %s[%zu]: %s\n", name.c_str(), i, error.c_str());
        ++failed;
      }
    }
  }
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
