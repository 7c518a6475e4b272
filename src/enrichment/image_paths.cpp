// Process-wide image directories.
#include "enrichment/image_paths.h"

#include <mutex>

namespace ovx {

namespace {

// Start-up sets the paths while the information worker may already be reading them.
std::mutex pathsMutex;
std::string silhouettes;
std::string banners;
std::string pictures;

void setPath(std::string& target, const std::string& dir) {
  std::lock_guard<std::mutex> lock(pathsMutex);
  target = dir;
}

std::string getPath(const std::string& source) {
  std::lock_guard<std::mutex> lock(pathsMutex);
  return source;
}

}  // namespace

void setSilhouettesDir(const std::string& dir) { setPath(silhouettes, dir); }
void setBannersDir(const std::string& dir) { setPath(banners, dir); }
void setPicturesDir(const std::string& dir) { setPath(pictures, dir); }
std::string silhouettesDir() { return getPath(silhouettes); }
std::string bannersDir() { return getPath(banners); }
std::string picturesDir() { return getPath(pictures); }

}  // namespace ovx
