// deserialization.json: a vector length prefix decodes to the given length.
#include "mls/codec.h"
#include "vector_runner.h"

namespace {

std::string check(const nlohmann::json& c) {
  const auto header = mls::vectors::from_hex(c.at("vlbytes_header").get<std::string>());
  const auto length = c.at("length").get<std::uint64_t>();
  mls::Reader r(header);
  const auto decoded = r.varint();
  // The error from finish is returned as text, and the decoded value is compared only once reading
  // has finished without error.
  if (auto done = r.finish(); !done) return "decode failed: " + done.error().display();
  if (decoded != length) return "decoded " + std::to_string(decoded);
  mls::Writer w;
  w.varint(length);
  // Re-encoding must give the header back exactly, so a header that decodes to the right length
  // but differs from the writer's encoding still fails.
  if (mls::Bytes(w.bytes().begin(), w.bytes().end()) != header) return "re-encoding differs";
  return "";
}

const mls::vectors::Register registration("deserialization", check);

}  // namespace
