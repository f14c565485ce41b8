#include "vector_runner.h"

#include "mls/hex_util.h"

#include <cstdio>
#include <exception>
#include <fstream>

namespace mls::vectors {

std::map<std::string, CaseHandler>& registry() {
  static std::map<std::string, CaseHandler> handlers;
  return handlers;
}

std::vector<std::uint8_t> from_hex(const std::string& hex) { return test::unhex(hex); }

std::string to_hex(const std::vector<std::uint8_t>& bytes) { return test::hex(bytes); }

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
// runner checks any vector file of a known format. A file it cannot check (no handler for
// its name, unreadable, or without cases) fails: passing it would claim a check that never ran.
int main(int argc, char** argv) {
  int passed = 0, failed = 0;
  for (int a = 1; a < argc; ++a) {
    const std::string path = argv[a];
    const std::string name = base_name(path);
    auto it = mls::vectors::registry().find(name);
    if (it == mls::vectors::registry().end()) {
      std::printf("FAIL %s: no handler for this vector format\n", name.c_str());
      ++failed;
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
    if (cases.empty()) {
      std::printf("FAIL %s: no cases\n", name.c_str());
      ++failed;
      continue;
    }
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
