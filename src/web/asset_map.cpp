// Storage of the embedded asset map.
#include "web/asset_map.h"

#include <utility>

namespace ovx {

AssetMap& embeddedAssets() {
  static AssetMap assets;
  return assets;
}

bool addEmbeddedAsset(const std::string& path, std::string content) {
  return embeddedAssets().emplace(path, EmbeddedAsset{path, std::move(content)}).second;
}

}  // namespace ovx
