// Decoding of the compiled-in web application into the embedded asset map.
#include "web/assets.h"

#include <mutex>
#include <sstream>
#include <stdexcept>

#include <boost/iostreams/copy.hpp>
#include <boost/iostreams/filter/gzip.hpp>
#include <boost/iostreams/filtering_stream.hpp>

namespace ovx {

// Turns the compiled-in table into assets: registerBundledAssets walks kBundledFiles,
// registerAsset joins each file's pieces, decodeBase64 turns the text into bytes and gunzip
// inflates them. The result goes into the map only when the key is absent. Errors from either step
// are std::runtime_error and leave the map unchanged for that file.
std::string decodeBase64(const std::string& text) {
  std::size_t end = text.size();
  // Only trailing pads are dropped, at most two; a "=" anywhere else reaches the alphabet check
  // and throws.
  for (int i = 0; i < 2 && end > 0 && text[end - 1] == '='; ++i) --end;
  std::string out;
  out.reserve(end * 3 / 4);
  unsigned buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < end; ++i) {
    const char c = text[i];
    unsigned v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else
      throw std::runtime_error("decodeBase64(): invalid character at offset " + std::to_string(i));
    // Each character adds six bits to the low end of buffer, and a byte leaves whenever eight are
    // held. For "TWE", T=19 and W=22 give 12 bits and one byte; E=4 brings 10 bits and a second
    // byte; the last 2 bits are dropped.
    buffer = (buffer << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

std::string gunzip(const std::string& bytes) {
  // The decompressor accepts an empty or truncated input silently; a gzip member is at least
  // its 10-byte header and 8-byte trailer.
  if (bytes.size() < 18 || static_cast<unsigned char>(bytes[0]) != 0x1f ||
      static_cast<unsigned char>(bytes[1]) != 0x8b)
    throw std::runtime_error("gunzip(): not a gzip member");
  try {
    std::istringstream in(bytes);
    boost::iostreams::filtering_istream filter;
    filter.push(boost::iostreams::gzip_decompressor());
    filter.push(in);
    std::ostringstream out;
    boost::iostreams::copy(filter, out);
    return out.str();
  } catch (const boost::iostreams::gzip_error& e) {
    throw std::runtime_error(std::string("gunzip(): ") + e.what());
  } catch (const std::ios_base::failure& e) {
    throw std::runtime_error(std::string("gunzip(): ") + e.what());
  }
}

bool registerAsset(AssetMap& map, const std::string& path, const char* const* pieces) {
  if (map.count(path)) return false;
  std::string text;
  for (const char* const* p = pieces; p && *p; ++p) text += *p;
  const std::string packed = decodeBase64(text);
  // Empty text skips gunzip, which would reject anything shorter than 18 bytes, and stores an
  // empty asset.
  std::string content = packed.empty() ? std::string() : gunzip(packed);
  return map.emplace(path, EmbeddedAsset{path, std::move(content)}).second;
}

bool registerAsset(const std::string& path, const char* const* pieces) {
  return registerAsset(embeddedAssets(), path, pieces);
}

std::size_t registerBundledAssets() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (std::size_t i = 0; i < kBundledFileCount; ++i) registerAsset(kBundledFiles[i].path, kBundledFiles[i].pieces);
  });
  return embeddedAssets().size();
}

}  // namespace ovx
