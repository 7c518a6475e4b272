// libFuzzer entry: request heads from the network through the parser, and the pattern and date
// helpers that take the parsed texts. Any crash or sanitizer report is a finding.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "web/http_engine.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  ovx::WebConnection conn;
  const int n = ovx::web_parse_request(text, size, &conn);
  if (n > 0) {
    // What the parser reports must lie inside the input and make sense together.
    if (static_cast<std::size_t>(n) > size) __builtin_trap();
    if (conn.headerCount < 0 || conn.headerCount > ovx::kWebMaxHeaders) __builtin_trap();
    if (conn.contentLength > ovx::kWebMaxRequestBody) __builtin_trap();
    if (conn.uri != "*" && (conn.uri.empty() || conn.uri[0] != '/')) __builtin_trap();
    if (conn.uri.find("/..") != std::string::npos || conn.uri.find("\\..") != std::string::npos) __builtin_trap();
    for (int i = 0; i < conn.headerCount; ++i) ovx::web_parse_date(conn.headers[i].value);
    ovx::web_request_header(&conn, "Range");
    ovx::web_keep_alive(&conn);
    ovx::web_match_pattern("**.shtml$|**.shtm$", conn.uri);
    // Reply writing with text taken from the request.
    ovx::web_reply_header(&conn, "Location", conn.uri);
    ovx::web_reply_chunk(&conn, conn.uri.data(), conn.uri.size());
  }
  // Split the input into a pattern and a text at the first NUL byte.
  const void* nul = std::memchr(data, 0, size);
  if (nul != nullptr) {
    const std::size_t p = static_cast<const std::uint8_t*>(nul) - data;
    const std::string pattern(text, p);
    const std::string subject(text + p + 1, size - p - 1);
    const int m = ovx::web_match_pattern(pattern, subject);
    if (m > static_cast<int>(subject.size())) __builtin_trap();
  }
  ovx::web_parse_date(std::string(text, size));
  return 0;
}
