// Block parsing: field extraction, downlink and uplink forms, direction and family rules.
#include <gtest/gtest.h>

#include <string>

#include "decoder/acars_decoder.h"

namespace ovx {
namespace {

// The bytes are passed as unsigned, the length as int, and the frequency is fixed at 131725000,
// which FieldsAndDirection checks against m.freq.
Message parse(const std::string& block) {
  return parseAcarsBlock(reinterpret_cast<const unsigned char*>(block.data()), static_cast<int>(block.size()),
                         131725000);
}

// One row of expected fields per block; name becomes the gtest parameter name, so it may only hold
// identifier characters.
struct BlockCase {
  const char* name;
  std::string block;
  unsigned char mode;
  std::string addr;
  std::string label;
  unsigned char blockid;
  std::string msgno;
  std::string flightid;
  std::string text;
  StationFamily family;
  Direction direction;
};

class BlockParse : public ::testing::TestWithParam<BlockCase> {};

TEST_P(BlockParse, FieldsAndDirection) {
  const BlockCase& c = GetParam();
  Message m = parse(c.block);
  EXPECT_EQ(m.mode, c.mode);
  EXPECT_EQ(m.addr, c.addr);
  EXPECT_EQ(m.label, c.label);
  EXPECT_EQ(m.blockid, c.blockid);
  EXPECT_EQ(m.msgno, c.msgno);
  EXPECT_EQ(m.flightid, c.flightid);
  EXPECT_EQ(m.text, c.text);
  EXPECT_EQ(m.station_family, c.family);
  EXPECT_EQ(m.direction, c.direction);
  EXPECT_EQ(m.freq, 131725000u);
  EXPECT_EQ(m.source, AIR);
  EXPECT_TRUE(m.sourceId.empty());
  // STX sits at index 12 because the mode (1 byte), address (7), ack (1), label (2) and block id
  // (1) come before it: 1+7+1+2+1 = 12.
  EXPECT_EQ(m.stx, static_cast<unsigned char>(c.block[12]));
}

// A one-character std::string, so that `+` concatenates it with the surrounding literals.
const std::string STX(1, '\x02');

// Literals are split ("\x7f" "1", "a\x01" "b") because a hex escape would otherwise swallow a
// following hex digit, and the NUL block id is appended as a char because it would end a C string.
// The expectations are as follows. A digit block id gives a downlink, with 4 characters of msgno
// and up to 6 of flight taken from the text. A letter block id keeps the whole text. In SITA mode,
// upper case gives A2G and lower case G2A. DEL in the label reads as 'd'. Control characters other
// than CR and LF become '?'. Leading dots of the address are stripped.
INSTANTIATE_TEST_SUITE_P(
    Cases, BlockParse,
    ::testing::Values(
        BlockCase{"Downlink", "2.G-EUPT\x15H11" + STX + "M01ABA0123HELLO", '2', "G-EUPT", "H1", '1', "M01A",
                  "BA0123", "HELLO", ARINC, A2G},
        BlockCase{"ThirteenBytes", "2.G-EUPT\x15H11" + STX, '2', "G-EUPT", "H1", '1', "", "", "", ARINC, A2G},
        BlockCase{"FifteenByteDownlink", "2.G-EUPT\x15H11" + STX + "M0", '2', "G-EUPT", "H1", '1', "M0", "", "",
                  ARINC, A2G},
        BlockCase{"ShortFlight", "2.G-EUPT\x15H11" + STX + "M01ABA0", '2', "G-EUPT", "H1", '1', "M01A", "BA0", "",
                  ARINC, A2G},
        BlockCase{"UplinkLetterBlockId", "2.G-EUPT\x15H1A" + STX + "M01ABA0123HELLO", '2', "G-EUPT", "H1", 'A', "",
                  "", "M01ABA0123HELLO", ARINC, G2A},
        BlockCase{"SitaUpperIsDownlink", "E.G-EUPT\x15H1A" + STX + "M01ABA0123X", 'E', "G-EUPT", "H1", 'A', "", "",
                  "M01ABA0123X", SITA, A2G},
        BlockCase{"SitaLowerIsUplink", "e.G-EUPT\x15H11" + STX + "TEXT", 'e', "G-EUPT", "H1", '1', "", "", "TEXT",
                  SITA, G2A},
        BlockCase{"LabelWithDel", "2.G-EUPT\x15_\x7f" "1" + STX + "M01ABA0123", '2', "G-EUPT", "_d", '1', "M01A",
                  "BA0123", "", ARINC, A2G},
        BlockCase{"BlockIdZeroIsSpaceAndDownlink", std::string("2.G-EUPT\x15H1") + '\0' + STX + "M01ABA0123T", '2',
                  "G-EUPT", "H1", ' ', "M01A", "BA0123", "T", ARINC, G2A},
        BlockCase{"ControlCharactersMasked", "2.G-EUPT\x15H1A" + STX + "a\x01" "b\tc\x1b" "d\r\ne\x7f", '2', "G-EUPT",
                  "H1", 'A', "", "", "a?b?c?d\r\ne\x7f", ARINC, G2A},
        BlockCase{"AllDotsAddress", "2.......\x15H11" + STX + "M01A", '2', "", "H1", '1', "M01A", "", "", ARINC,
                  A2G},
        BlockCase{"InnerDotKept", "2..AB.CD\x15H1A" + STX, '2', "AB.CD", "H1", 'A', "", "", "", ARINC, G2A}),
    [](const ::testing::TestParamInfo<BlockCase>& i) { return std::string(i.param.name); });

// Ack '5' expects G2A and 'A' expects A2G; NAK expects G2A and is the only ack for which
// acknowledged() is false.
TEST(BlockParseAck, AcknowledgementDirection) {
  struct {
    char ack;
    Direction expected;
  } cases[] = {{'5', G2A}, {'A', A2G}, {'\x15', G2A}};
  for (const auto& c : cases) {
    // The ack byte sits at index 8, straight after the seven address characters.
    std::string block = std::string("2.G-EUPT") + c.ack + "H11" + STX;
    Message m = parse(block);
    EXPECT_EQ(m.ack, static_cast<unsigned char>(c.ack));
    EXPECT_EQ(m.ack_direction, c.expected) << "ack " << int(c.ack);
    EXPECT_EQ(m.acknowledged(), c.ack != '\x15');
  }
}

}  // namespace
}  // namespace ovx
