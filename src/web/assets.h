// The compiled-in web application: a table of files stored as Base64 text of gzip members
// (generated at build time by tools/bundle), decoded into the embedded asset map at start-up.
#pragma once

#include <cstddef>
#include <string>

#include "web/asset_map.h"

namespace ovx {

// One stored file: its asset key and the pieces of its Base64 text, ended by a null entry.
struct BundledFile {
  const char* path;
  const char* const* pieces;
};

// Defined by the generated source. The table holds kBundledFileCount entries.
extern const BundledFile kBundledFiles[];
extern const std::size_t kBundledFileCount;

// Joins the pieces, decodes them and inserts path -> content into the map unless the key is
// already there (first entry wins). Throws std::runtime_error on a character outside the Base64
// alphabet or a damaged gzip member. Returns true when inserted.
bool registerAsset(AssetMap& map, const std::string& path, const char* const* pieces);
// The same into the process-wide embeddedAssets().
bool registerAsset(const std::string& path, const char* const* pieces);

// Registers every file of the compiled-in table into embeddedAssets(); later calls do nothing.
// Returns the number of assets in the map afterwards.
std::size_t registerBundledAssets();

// RFC 4648 Base64 with one or two trailing "=" stripped; leftover bits of a partial final group
// are dropped. Throws std::runtime_error on any other character outside the alphabet.
std::string decodeBase64(const std::string& text);

// Decompresses one gzip member (also used for compressed replies of outside services).
// Throws std::runtime_error when the data is not a complete, intact gzip member.
std::string gunzip(const std::string& bytes);

}  // namespace ovx
