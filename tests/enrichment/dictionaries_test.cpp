// Dataset line parsing and loading of the four dictionaries.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include <gtest/gtest.h>

#include "enrichment/dictionaries.h"

namespace ovx {
namespace {

// Captures standard error for the parse-error messages.
class StderrCapture {
 public:
  // std::cerr's buffer is swapped for buffer_'s and the old one is kept for the destructor. This
  // works because buffer_ is declared before previous_ and so is constructed before this
  // initializer runs.
  StderrCapture() : previous_(std::cerr.rdbuf(buffer_.rdbuf())) {}
  ~StderrCapture() { std::cerr.rdbuf(previous_); }
  std::string text() const { return buffer_.str(); }

 private:
  std::ostringstream buffer_;
  std::streambuf* previous_;
};

// Key and description are trimmed of spaces, tabs and a trailing carriage return. The description
// ends at the first comma, so later fields are dropped, and a line with no comma gives an empty
// description.
TEST(LabelDict, FieldsAreTrimmedAndCommaEndsTheDescription) {
  struct Case {
    const char* line;
    const char* key;
    const char* description;
  };
  const Case cases[] = {
      {"  H1 ,  Terminal message  ", "H1", "Terminal message"},
      {"Q0,Link test,extra,more", "Q0", "Link test"},
      {"SQ", "SQ", ""},
      {"5Z,Airline\r", "5Z", "Airline"},
      {"\t_d\t,\tNo info\t", "_d", "No info"},
  };
  for (const auto& c : cases) {
    AcarsMlDict d;
    StderrCapture err;
    d.parseLine(c.line);
    ASSERT_EQ(d.size(), 1u) << c.line;
    EXPECT_EQ(d.get(c.key).label, c.key);
    EXPECT_EQ(d.get(c.key).description, c.description) << c.line;
    EXPECT_TRUE(err.text().empty());
  }
}

// Empty lines, blank lines, '#' comment lines and lines whose key is empty after trimming are
// skipped silently. get on an absent key, including the empty one, throws.
TEST(LabelDict, IgnoredLinesLeaveNoEntryAndNoMessage) {
  AcarsMlDict d;
  StderrCapture err;
  for (const char* line : {"", "   ", "# comment,with comma", ",no key", " , blank key"}) d.parseLine(line);
  EXPECT_EQ(d.size(), 0u);
  EXPECT_TRUE(err.text().empty());
  EXPECT_THROW(d.get(""), AcarsDictNotFoundException);
}

// parseLine never overwrites an existing key, so the first line for a code wins.
TEST(AirlinesDict, FirstLineForACodeWins) {
  AcarsAirlinesDict d;
  d.parseLine("BAW,British Airways");
  d.parseLine("BAW,Someone Else");
  EXPECT_EQ(d.get("BAW").name, "British Airways");
  EXPECT_EQ(d.size(), 1u);
  EXPECT_THROW(d.get("baw"), AcarsDictNotFoundException);  // keys are case-sensitive
}

// A line with fewer than seven fields is not stored, and its trimmed text is appended directly to
// "Error parse line" on stderr. A trailing comma does not add an empty seventh field. The eighth
// field becomes remarks, and any fields after it are ignored.
TEST(PrimaryDict, RequiresSevenFieldsAndReportsShortLines) {
  AcarsAircraftPrimaryDict d;
  StderrCapture err;
  d.parseLine(" G-SIX,Airbus,A319,Airbus A319-131,1193,BA ");
  d.parseLine("G-TRAIL,Airbus,A319,Airbus A319-131,1193,BA,");
  d.parseLine("G-SEVN,Airbus,A319,Airbus A319-131,,BA,BAW");
  d.parseLine("G-EIGT,Boeing,B738,Boeing 737-800,1,FR,RYR,note,ignored");
  EXPECT_EQ(err.text(),
            "Error parse lineG-SIX,Airbus,A319,Airbus A319-131,1193,BA\n"
            "Error parse lineG-TRAIL,Airbus,A319,Airbus A319-131,1193,BA,\n");
  EXPECT_EQ(d.size(), 2u);
  const auto& seven = d.get("G-SEVN");
  EXPECT_EQ(seven.cn, "");  // an empty middle field is no error
  EXPECT_EQ(seven.carrierIcao, "BAW");
  EXPECT_EQ(seven.remarks, "");
  const auto& eight = d.get("G-EIGT");
  EXPECT_EQ(eight.vendor, "Boeing");
  EXPECT_EQ(eight.shortType, "B738");
  EXPECT_EQ(eight.fullType, "Boeing 737-800");
  EXPECT_EQ(eight.carrier, "FR");
  EXPECT_EQ(eight.remarks, "note");
}

// A line needs registration, operator code and full type; the serial number is optional. A
// two-field line is reported and not stored.
TEST(SecondaryDict, ColumnOrderIsRegistrationOperatorTypeSerial) {
  AcarsAircraftSecondaryDict d;
  StderrCapture err;
  d.parseLine("N27901,UAL,Boeing 787-8,34822");
  d.parseLine("C-FIVM,ACA,Boeing 777-333ER");
  d.parseLine("VH-OQA,QFA");
  EXPECT_EQ(d.get("N27901").carrierIcao, "UAL");
  EXPECT_EQ(d.get("N27901").fullType, "Boeing 787-8");
  EXPECT_EQ(d.get("N27901").cn, "34822");
  EXPECT_EQ(d.get("C-FIVM").cn, "");
  EXPECT_THROW(d.get("VH-OQA"), AcarsDictNotFoundException);
  EXPECT_EQ(err.text(), "Error parse lineVH-OQA,QFA\n");
}

// The file has CRLF endings, a comment, a blank line, a duplicate key and a last line with no line
// end. Three entries result, and the first H1 wins. A missing file leaves the dictionary empty and
// prints nothing.
TEST(DictLoad, ReadsFileWithCrLfAndMissingFileIsEmpty) {
  const std::string path = ::testing::TempDir() + "labels_crlf.txt";
  {
    std::ofstream f(path, std::ios::binary);
    f << "# labels\r\nH1,Terminal\r\n\r\nQ0,Link test\r\nH1,Duplicate\r\nSA,Media";  // no final line end
  }
  AcarsMlDict d;
  d.load(path);
  EXPECT_EQ(d.size(), 3u);
  EXPECT_EQ(d.get("H1").description, "Terminal");
  EXPECT_EQ(d.get("SA").description, "Media");
  std::remove(path.c_str());

  AcarsMlDict missing;
  StderrCapture err;
  missing.load(::testing::TempDir() + "does-not-exist.txt");
  EXPECT_EQ(missing.size(), 0u);
  EXPECT_TRUE(err.text().empty());
}

// The dataset files shipped under the source tree must load without any parse message on stderr.
TEST(ShippedDatasets, ParseWithoutErrors) {
  StderrCapture err;
  AcarsMlDict labels;
  labels.load(std::string(OVX_SOURCE_DIR) + "/datasets/acars_mls.txt");
  AcarsAircraftPrimaryDict primary;
  primary.load(std::string(OVX_SOURCE_DIR) + "/datasets/aircrafts_p.txt");
  AcarsAircraftSecondaryDict secondary;
  secondary.load(std::string(OVX_SOURCE_DIR) + "/datasets/aircrafts_s.txt");
  EXPECT_TRUE(err.text().empty()) << err.text();
  EXPECT_GT(labels.size(), 20u);
  EXPECT_EQ(labels.get("Q0").description, "Link test");
  EXPECT_GE(primary.size(), 5u);
  EXPECT_GE(secondary.size(), 5u);
}

}  // namespace
}  // namespace ovx
