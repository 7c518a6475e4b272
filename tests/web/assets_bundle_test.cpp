// Decoding of stored assets and the contents of the compiled-in web bundle.
#include <fstream>
#include <sstream>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "enrichment/aircraft_tables.h"
#include "web/assets.h"

namespace ovx {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Base64Test, DecodesFullAndPartialGroups) {
  struct Case {
    const char* text;
    std::string bytes;
  };
  const Case cases[] = {
      {"", ""},
      {"=", ""},
      {"==", ""},
      {"TWFu", "Man"},
      {"TWE=", "Ma"},
      {"TQ==", "M"},
      {"TWE", "Ma"},      // unpadded: the partial group's leftover bits are dropped
      {"TWFuTQ", "ManM"},
      {"TWFuT", "Man"},   // a lone character carries no whole byte
      {"//+A", std::string("\xff\xff\x80", 3)},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeBase64(c.text), c.bytes) << c.text;
}

TEST(Base64Test, RejectsCharactersOutsideTheAlphabet) {
  for (const char* bad : {"TW*u", "TW u", "T=Fu", "TWFu==="}) EXPECT_THROW(decodeBase64(bad), std::runtime_error) << bad;
}

// "hello\n" as written by gzip -n: no file name, zero time stamp.
const char* const kHelloGzip = "H4sIAAAAAAAAA8tIzcnJ5wIAIDA6NgYAAAA=";

TEST(GunzipTest, InflatesOneMemberAndRejectsDamage) {
  const std::string member = decodeBase64(kHelloGzip);
  EXPECT_EQ(gunzip(member), "hello\n");
  EXPECT_THROW(gunzip(member.substr(0, member.size() - 6)), std::runtime_error);
  EXPECT_THROW(gunzip("plain text, not compressed"), std::runtime_error);
  EXPECT_THROW(gunzip(""), std::runtime_error);
  std::string corrupt = member;
  corrupt[12] ^= 0x55;
  EXPECT_THROW(gunzip(corrupt), std::runtime_error);
}

TEST(RegisterAssetTest, JoinsPiecesAndKeepsTheFirstOfTwoEqualKeys) {
  AssetMap map;
  const std::string text = kHelloGzip;
  const std::string a = text.substr(0, 10), b = text.substr(10);
  const char* const split[] = {a.c_str(), b.c_str(), nullptr};
  EXPECT_TRUE(registerAsset(map, "a.txt", split));
  EXPECT_EQ(map.at("a.txt").content, "hello\n");
  EXPECT_EQ(map.at("a.txt").name, "a.txt");

  const char* const empty[] = {"", nullptr};
  EXPECT_FALSE(registerAsset(map, "a.txt", empty));
  EXPECT_EQ(map.at("a.txt").content, "hello\n");

  EXPECT_TRUE(registerAsset(map, "empty.txt", empty));
  EXPECT_EQ(map.at("empty.txt").content, "");

  const char* const broken[] = {"H4sI*AAA", nullptr};
  EXPECT_THROW(registerAsset(map, "broken.txt", broken), std::runtime_error);
  EXPECT_EQ(map.count("broken.txt"), 0u);
}

// The compiled-in bundle holds every file of the web directory byte for byte, and the
// libraries, fonts and flags whenever the web libraries were installed when it was built.
TEST(EmbeddedBundleTest, HoldsTheWebApplication) {
  registerBundledAssets();
  const AssetMap& assets = embeddedAssets();
  namespace fs = boost::filesystem;
  const fs::path web = fs::path(OVX_SOURCE_DIR) / "web";
  std::size_t own = 0;
  for (fs::recursive_directory_iterator it(web), end; it != end; ++it) {
    if (it->path().filename() == "node_modules") {
      it.disable_recursion_pending();
      continue;
    }
    const std::string name = it->path().filename().string();
    if (!fs::is_regular_file(it->path()) || name == "package.json" || name == "package-lock.json" || name[0] == '.')
      continue;
    const std::string key = it->path().lexically_relative(web).generic_string();
    ASSERT_EQ(assets.count(key), 1u) << key;
    EXPECT_EQ(assets.at(key).content, readFile(it->path().string())) << key;
    ++own;
  }
  EXPECT_GE(own, 13u);
  for (const char* key : {"index.html", "js/local-app.js", "js/rpc.js", "css/local.css", "img/ovedrix-logo.png"})
    EXPECT_EQ(assets.count(key), 1u) << key;
  EXPECT_EQ(assets.at("index.html").content.rfind("<!DOCTYPE html>", 0), 0u);

  if (!fs::exists(web / "node_modules" / "jquery")) GTEST_SKIP() << "web libraries not installed (npm ci in web/)";
  for (const char* key : {"js/jquery-3.3.1.min.js", "js/bootstrap.min.js", "js/jquery.cookie.js", "css/bootstrap.min.css",
                          "css/fonts.css", "fonts/glyphicons-halflings-regular.woff2", "fonts/lato-latin-400-normal.woff2",
                          "img/flags/Germany.bmp", "img/flags/Germany_Mil.bmp", "img/flags/Cote_d'Ivoire.bmp",
                          "img/flags/ICAO.bmp", "img/flags/Blank.bmp", "img/flags/NoFlag.bmp"})
    EXPECT_EQ(assets.count(key), 1u) << key;
  // The theme is the dark one, and it asks no outside font service.
  const std::string& theme = assets.at("css/bootstrap.min.css").content;
  EXPECT_NE(theme.find("#2b3e50"), std::string::npos);
  EXPECT_EQ(theme.find("fonts.googleapis"), std::string::npos);
  // Every flag is a 24-bit BMP of 20 x 16 pixels.
  std::size_t flags = 0;
  for (const auto& entry : assets) {
    if (entry.first.rfind("img/flags/", 0) != 0) continue;
    const std::string& bmp = entry.second.content;
    ASSERT_EQ(bmp.size(), 1014u) << entry.first;
    EXPECT_EQ(bmp.substr(0, 2), "BM");
    EXPECT_EQ(static_cast<unsigned char>(bmp[18]), 20) << entry.first;
    EXPECT_EQ(static_cast<unsigned char>(bmp[22]), 16) << entry.first;
    EXPECT_EQ(static_cast<unsigned char>(bmp[28]), 24) << entry.first;
    ++flags;
  }
  EXPECT_GE(flags, 190u);
  // Every flag the address-block table points at can be served.
  for (std::size_t i = 0; i < addressBlockCount(); ++i) {
    const std::string key = std::string("img/flags/") + addressBlocks()[i].flagFile;
    EXPECT_EQ(assets.count(key), 1u) << key;
  }
}

}  // namespace
}  // namespace ovx
