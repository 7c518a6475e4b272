// Process-wide image directories (set once from the command line) and their URL prefixes.
#pragma once

#include <string>

namespace ovx {

constexpr const char* kSilhouettesUrlPrefix = "/img/silhouettes/";
constexpr const char* kBannersUrlPrefix = "/img/banners/";
constexpr const char* kPicturesUrlPrefix = "/img/pics/";
constexpr const char* kFlagsUrlPrefix = "/img/flags/";

// Empty until start-up sets them; an empty directory means "no such images".
void setSilhouettesDir(const std::string& dir);
void setBannersDir(const std::string& dir);
void setPicturesDir(const std::string& dir);
std::string silhouettesDir();
std::string bannersDir();
std::string picturesDir();

}  // namespace ovx
