// Address-block and airline-code tables.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "enrichment/aircraft_tables.h"

namespace ovx {
namespace {

// Checks the table as a whole: 190 blocks, known first and last entries, every block non-empty,
// and every block starting above the previous block's last address. Together these mean the array
// is sorted and no two blocks overlap, which a lookup can rely on.
TEST(AddressBlocks, TableHasEveryStateInAscendingDisjointOrder) {
  ASSERT_EQ(addressBlockCount(), 190u);
  const AddressBlock* b = addressBlocks();
  EXPECT_STREQ(b[0].country, "Zimbabwe");
  EXPECT_EQ(b[0].first, 0x004000u);
  EXPECT_EQ(b[0].last, 0x0043FFu);
  EXPECT_STREQ(b[189].country, "ICAO_(2)");
  EXPECT_EQ(b[189].first, 0xF09000u);
  EXPECT_EQ(b[189].last, 0xF093FFu);
  // SCOPED_TRACE adds the country name to any failure inside the loop, so a broken entry is named
  // rather than only indexed.
  for (std::size_t i = 0; i < addressBlockCount(); ++i) {
    SCOPED_TRACE(b[i].country);
    EXPECT_LE(b[i].first, b[i].last);
    if (i > 0) {
      EXPECT_GT(b[i].first, b[i - 1].last);
    }
  }
}

// The flag file name comes from the country name: each space becomes an underscore and ".bmp" is
// appended, so "United Kingdom" gives "United_Kingdom.bmp". Any name starting "ICAO_" maps to the
// one shared "ICAO.bmp" instead.
TEST(AddressBlocks, FlagFileIsNameWithUnderscoresExceptForIcao) {
  for (std::size_t i = 0; i < addressBlockCount(); ++i) {
    const AddressBlock& b = addressBlocks()[i];
    std::string expected = b.country;
    for (char& c : expected)
      if (c == ' ') c = '_';
    expected += ".bmp";
    // rfind with a start position of 0 can only match at the beginning, so this is a prefix test.
    if (expected.rfind("ICAO_", 0) == 0) expected = "ICAO.bmp";
    EXPECT_EQ(b.flagFile, expected) << b.country;
  }
}

TEST(AddressBlocks, Lookup) {
  struct Case {
    std::uint32_t address;
    const char* country;  // null: no block
    const char* flag;
  };
  // The cases cover an inner address, both edges of the Germany block and the first address after
  // it, and names containing spaces and an apostrophe. They also include addresses just below the
  // lowest block, just above the highest block, and a value wider than 24 bits.
  const Case cases[] = {
      {0x3C4A6B, "Germany", "Germany.bmp"},
      {0x3C0000, "Germany", "Germany.bmp"},
      {0x3FFFFF, "Germany", "Germany.bmp"},
      {0x400000, "United Kingdom", "United_Kingdom.bmp"},
      {0x038123, "Cote d'Ivoire", "Cote_d'Ivoire.bmp"},
      {0xA12345, "United States", "United_States.bmp"},
      {0x501C00, "Croatia", "Croatia.bmp"},
      {0xF00001, "ICAO_(1)", "ICAO.bmp"},
      {0xF093FF, "ICAO_(2)", "ICAO.bmp"},
      {0x0, nullptr, nullptr},
      {0x003FFF, nullptr, nullptr},
      {0x004400, nullptr, nullptr},  // just past Zimbabwe
      {0xF09400, nullptr, nullptr},
      {0xFFFFFF, nullptr, nullptr},
      {0xFFFFFFFF, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const AddressBlock* b = findAddressBlock(c.address);
    if (!c.country) {
      EXPECT_EQ(b, nullptr);
      continue;
    }
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(b->country, c.country);
    EXPECT_STREQ(b->flagFile, c.flag);
  }
}

// One ICAO code may serve several IATA codes (GH and GB both give GLP). Keys are case-sensitive,
// so mixed-case codes such as "El" and "7i" are separate entries.
TEST(AirlineCodes, TableHasAllPairs) {
  const auto& codes = airlineCodes();
  EXPECT_EQ(codes.size(), 411u);
  const std::pair<const char*, const char*> samples[] = {
      {"BJ", "LBT"}, {"BA", "BAW"}, {"LH", "DLH"}, {"El", "ANK"}, {"7i", "INC"},
      {"0B", "BMS"}, {"T0", "TPU"}, {"GH", "GLP"}, {"GB", "GLP"}, {"VZ", "MYT"}, {"MT", "MYT"},
  };
  for (const auto& [iata, icao] : samples) {
    auto it = codes.find(iata);
    ASSERT_NE(it, codes.end()) << iata;
    EXPECT_EQ(it->second, icao) << iata;
  }
  for (const auto& [iata, icao] : codes) {
    EXPECT_EQ(iata.size(), 2u) << iata;
    EXPECT_EQ(icao.size(), 3u) << iata;
  }
}

// The two-letter prefix is replaced by its ICAO code. Leading zeros of the rest are dropped unless
// the rest is all zeros, so BA0000 stays BAW0000, BA0A gives BAWA and BA1020 keeps its inner zero.
// An unknown prefix, a wrongly cased prefix or an input shorter than two characters gives an empty
// string.
TEST(AirlineCodes, ToIcaoFlightId) {
  const std::pair<std::string, std::string> cases[] = {
      {"BA0123", "BAW123"},  {"BA123", "BAW123"},   {"BA000123", "BAW123"}, {"BA0000", "BAW0000"},
      {"BA0", "BAW0"},       {"BA", "BAW"},         {"BA1020", "BAW1020"},  {"LH400A", "DLH400A"},
      {"BA0A", "BAWA"},      {"ZZ123", ""},         {"", ""},               {"B", ""},
      {"ba0123", ""},        {"EL123", ""},         {"El123", "ANK123"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(toIcaoFlightId(in), out) << "'" << in << "'";
}

// Eight threads make the first call at the same time. Each must get the full answer, so the map is
// built once and no thread sees it partly filled.
TEST(AirlineCodes, FirstUseFromManyThreadsSeesOneCompleteMap) {
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (std::size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&results, i] { results[i] = toIcaoFlightId("LH0400"); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, "DLH400");
}

}  // namespace
}  // namespace ovx
