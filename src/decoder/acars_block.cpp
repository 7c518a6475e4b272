// Parsing of a verified ACARS block into a Message.
#include <string>

#include "decoder/acars_decoder.h"

namespace ovx {

namespace {

// The default locale's classes, without depending on the process locale.
bool isLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
// These tests use only ASCII ranges, so bytes above 0x7F are neither letters nor digits.
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isUpper(unsigned char c) { return c >= 'A' && c <= 'Z'; }

constexpr unsigned char kDel = 0x7F;

}  // namespace

// Layout: byte 0 is the mode, 1 to 7 the address, 8 the ack, 9 and 10 the label, 11 the block id,
// 12 the STX, and 13 onward the body. n must be at least 13.
Message parseAcarsBlock(const unsigned char* block, int n, std::uint32_t frequencyHz) {
  Message m;
  m.mode = block[0];

  std::string addr(reinterpret_cast<const char*>(block + 1), 7);
  std::string::size_type dots = 0;
  while (dots < addr.size() && addr[dots] == '.') ++dots;
  m.addr = addr.substr(dots);

  m.ack = block[8];
  m.label.push_back(static_cast<char>(block[9]));
  // A DEL as the second label character is stored as 'd'.
  m.label.push_back(block[10] == kDel ? 'd' : static_cast<char>(block[10]));
  m.blockid = block[11] == 0 ? ' ' : block[11];
  m.stx = block[12];

  int textStart = 13;
  // A message number and flight id are split off only when the mode is at most 'Z' and the block
  // id at most '9'; a zero block id, now ' ', also passes. With n = 20, msgno is bytes 13 to 16,
  // flightid bytes 17 to 19, and the text is empty. With n = 15, msgno has two bytes and flightid
  // none.
  if (m.mode <= 'Z' && m.blockid <= '9' && n > 13) {
    int end = n < 17 ? n : 17;
    m.msgno.assign(reinterpret_cast<const char*>(block + 13), static_cast<std::size_t>(end - 13));
    int fend = end + 6 < n ? end + 6 : n;
    m.flightid.assign(reinterpret_cast<const char*>(block + end), static_cast<std::size_t>(fend - end));
    textStart = fend;
  }
  for (int i = textStart; i < n; ++i) {
    unsigned char c = block[i];
    // Control bytes other than CR and LF become '?'. Bytes from 0x20 up, DEL included, are kept.
    if (c < 0x20 && c != '\r' && c != '\n') c = '?';
    m.text.push_back(static_cast<char>(c));
  }

  m.freq = frequencyHz;
  m.source = AIR;
  m.sourceId.clear();

  // A letter mode means SITA, with uppercase meaning A2G. Otherwise it is ARINC, and a digit block
  // id means A2G.
  if (isLetter(m.mode)) {
    m.station_family = SITA;
    m.direction = isUpper(m.mode) ? A2G : G2A;
  } else {
    m.station_family = ARINC;
    m.direction = isDigit(m.blockid) ? A2G : G2A;
  }
  // ack_direction is set only when the ack is not NAK: a digit ack gives G2A, and any other byte
  // gives A2G.
  if (m.ack != NAK) m.ack_direction = isDigit(m.ack) ? G2A : A2G;
  return m;
}

}  // namespace ovx
