// Byte-string and field builders for the sink message tests: expected encodings are
// written out by hand with these, never produced by the code under test.
#ifndef KESP_RECEIVER_TESTS_SINK_MESSAGES_MESSAGE_TEST_BYTES_H_
#define KESP_RECEIVER_TESTS_SINK_MESSAGES_MESSAGE_TEST_BYTES_H_

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <sstream>
#include <string>

namespace qelto {
namespace kesp {
namespace testing {

// Bytes from hex pairs separated by spaces: Hex("01 01 00").
inline std::string Hex(const std::string& pairs) {
  std::istringstream in(pairs);
  std::string out;
  std::string pair;
  while (in >> pair) out.push_back(static_cast<char>(std::strtoul(pair.c_str(), nullptr, 16)));
  return out;
}

// `text` zero-padded to `size` bytes (or cut to it).
inline std::string Padded(const std::string& text, size_t size) {
  std::string out = text.substr(0, size);
  out.resize(size, '\0');
  return out;
}

// Sets a fixed-size text field to `text`, zero-padded (or cut to the field).
template <size_t N>
void SetText(char (&field)[N], const std::string& text) {
  std::fill(field, field + N, '\0');
  std::copy_n(text.begin(), std::min(text.size(), N), field);
}

// A receiver UUID as the front end makes them: 36 characters.
inline constexpr char kTestUuid[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

}  // namespace testing
}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_TESTS_SINK_MESSAGES_MESSAGE_TEST_BYTES_H_
