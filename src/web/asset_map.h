// The in-memory map of embedded web assets the front end serves from. Entries are added during
// static initialisation (by the generated asset table) and only read afterwards.
#pragma once

#include <map>
#include <string>

namespace ovx {

struct EmbeddedAsset {
  std::string name;     // the key again, e.g. "js/rpc.js"
  std::string content;  // decompressed bytes, binary-safe
};

// Keys are relative paths without a leading slash; exact, case-sensitive.
using AssetMap = std::map<std::string, EmbeddedAsset>;

// The process-wide map, built on first use so that static initialisers may fill it in any order.
AssetMap& embeddedAssets();

// Inserts path -> content unless the key is already present (first entry wins).
// Returns true when inserted.
bool addEmbeddedAsset(const std::string& path, std::string content);

}  // namespace ovx
