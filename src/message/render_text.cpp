// The console and daily-log text block of a message, in its standard and extended layouts.
#include <string>

#include "enrichment/dictionaries.h"
#include "message/message.h"

namespace ovx {
namespace {

// Every line of both layouts ends with this CR LF pair.
const char* kCrLf = "\r\n";

void appendSource(std::string& out, const Message& m) {
  out += "SOURCE: ";
  // Network messages carry their source id on the same line, after "NETID: ".
  if (m.source == NET) {
    out += "NET";
    out += " ";
    out += "NETID: ";
    out += m.sourceId;
  } else {
    out += "AIR";
  }
  out += kCrLf;
}

// The label line is not ended here: the standard layout continues it with the block id, the
// extended layout adds CR LF itself.
void appendLabel(std::string& out, const Message& m, const AcarsMlDict* labels) {
  out += "Label: ";
  out += m.label;
  // Without a label dictionary only the raw label is printed.
  if (!labels) return;
  try {
    const auto& v = labels->get(m.label);
    out += " (" + v.description + ")";
  } catch (const AcarsDictNotFoundException&) {
  }
}

// Shared by both layouts: the text sits between a heading and a dashed trailer carrying the
// formatted time, and the two final CR LF pairs leave a blank line before the next message.
void appendFooter(std::string& out, const Message& m) {
  out += "\r\nMessage content:-\r\n";
  out += m.text;
  out += kCrLf;
  out += "-------------------------------------------------------[";
  out += formatMessageTime(m);
  out += "]\r\n\r\n";
}

// found makes only the first successful lookup print, so the order of calls sets the priority; a
// missing dictionary prints nothing and leaves found unchanged.
void appendAirline(std::string& out, const AcarsAirlinesDict* airlines, const std::string& code, bool& found) {
  if (found || !airlines) return;
  try {
    const auto& a = airlines->get(code);
    out += "Airlines: " + a.name + kCrLf;
    found = true;
  } catch (const AcarsDictNotFoundException&) {
  }
}

// The primary dictionary is tried first; a hit returns, so the secondary one is consulted only
// when the primary is absent or lacks the address.
void appendAircraft(std::string& out, const Message& m, const AcarsAircraftPrimaryDict* primary,
                    const AcarsAircraftSecondaryDict* secondary, const AcarsAirlinesDict* airlines) {
  if (primary) {
    try {
      const auto& p = primary->get(m.addr);
      out += "Vendor: " + p.vendor + ", type: " + p.fullType + " (" + p.shortType + ")" + ", cn: " + p.cn +
             ", carrier: " + p.carrier + ", remarks: " + p.remarks + kCrLf;
      bool found = false;
      // The ICAO carrier code is tried before the carrier; if it resolves, found is true and the
      // second call prints nothing.
      appendAirline(out, airlines, p.carrierIcao, found);
      appendAirline(out, airlines, p.carrier, found);
      return;
    } catch (const AcarsDictNotFoundException&) {
    }
  }
  if (secondary) {
    try {
      const auto& s = secondary->get(m.addr);
      out += "Type: " + s.fullType + ", carrier: " + s.carrierIcao + ", cn: " + s.cn + kCrLf;
      bool found = false;
      appendAirline(out, airlines, s.carrierIcao, found);
    } catch (const AcarsDictNotFoundException&) {
    }
  }
}

// The fixed layout, built from the message fields and the dictionaries only; VRS data is not used
// here.
std::string renderStandard(const Message& m, const AcarsAircraftPrimaryDict* primary,
                           const AcarsAircraftSecondaryDict* secondary, const AcarsMlDict* labels,
                           const AcarsAirlinesDict* airlines) {
  std::string out;
  // The reserve is an estimate; the string still grows if the header parts are longer.
  out.reserve(256 + m.text.size());
  appendSource(out, m);
  out += "RX_ID: " + std::to_string(m.id) + ", Freq: " + formatMHz(m.freq) + "MHz" + kCrLf;
  out += "Mode: ";
  out += static_cast<char>(m.mode);
  // A NAK prints NACK alone; any other ack value prints ACK followed by the acknowledgement
  // direction.
  if (m.ack == NAK) {
    out += " NACK";
  } else {
    out += " ACK, ";
    out += m.ack_direction == A2G ? "A2G" : "G2A";
  }
  appendLabel(out, m, labels);
  out += " Block ID: ";
  out += static_cast<char>(m.blockid);
  if (!m.msgno.empty()) out += ", Msg No: " + m.msgno;
  out += kCrLf;
  // With an empty flight id the line begins directly with " REG: ", leading space included.
  if (!m.flightid.empty()) out += "Flight ID: " + m.flightid;
  out += " REG: " + m.addr + "\n" + kCrLf;
  appendAircraft(out, m, primary, secondary, airlines);
  appendFooter(out, m);
  return out;
}

std::string renderExtended(const Message& m, const AcarsMlDict* labels) {
  // Dereferenced without a check: renderText calls this only when vrs_info is set.
  const VrsAircraft& vrs = *m.vrs_info;
  auto V = [&vrs](const char* key) -> std::string {
    auto it = vrs.find(key);
    // A missing key gives an empty string, which piece treats the same as a present but empty
    // value.
    return it == vrs.end() ? std::string() : it->second;
  };
  // A piece is printed only when its value is known.
  auto piece = [&V](std::string& out, const char* prefix, const char* key, const char* suffix) {
    const std::string v = V(key);
    if (!v.empty()) out += prefix + v + suffix;
  };
  std::string out;
  out.reserve(512 + m.text.size());
  appendSource(out, m);
  out += "RX ID: " + std::to_string(m.id) + ", Freq: " + formatMHz(m.freq) + "MHz" + kCrLf;
  out += "Mode: ";
  out += static_cast<char>(m.mode);
  // The mode is printed twice: as its character and then, in parentheses, as its numeric value.
  out += " (" + std::to_string(m.mode) + "), ";
  appendLabel(out, m, labels);
  out += kCrLf;
  out += "Block ID: ";
  out += static_cast<char>(m.blockid);
  out += " (" + std::to_string(m.blockid) + ")";
  if (!m.msgno.empty()) out += ", Msg No: " + m.msgno;
  out += kCrLf;
  out += "REG: " + m.addr;
  if (!m.flightid.empty()) out += ", Flight ID: " + m.flightid;
  out += kCrLf;
  // Each of these rows ends with CR LF even when every piece on it is empty, so the block keeps
  // its row count.
  piece(out, "ICAO: ", "Icao", "  ");
  piece(out, "Callsign: ", "Call", "  ");
  piece(out, "SQK: ", "Sqk", "  ");
  out += kCrLf;
  piece(out, "CNTRY: ", "Cou", "  ");
  piece(out, "Operator: ", "Op", "  ");
  piece(out, "(", "OpIcao", ")");
  out += kCrLf;
  piece(out, "Model: ", "Mdl", "  ");
  piece(out, "Type: ", "Type", "");
  out += kCrLf;
  // From and To carry their own CR LF, so each gets a line only when its value is known.
  piece(out, "From: ", "From", kCrLf);
  piece(out, "To: ", "To", kCrLf);
  piece(out, "LAT: ", "Lat", "\xC2\xB0 ");
  piece(out, "LON: ", "Long", "\xC2\xB0 ");
  piece(out, "TRK: ", "Trak", "\xC2\xB0 ");
  piece(out, "GS: ", "Spd", " kts ");
  piece(out, "V/S: ", "Vsi", " ft/m ");
  out += kCrLf;
  piece(out, "ALT: ", "Alt", " ft");
  out += kCrLf;
  appendFooter(out, m);
  return out;
}

}  // namespace

std::string renderText(const Message& m, const AcarsAircraftPrimaryDict* primary,
                       const AcarsAircraftSecondaryDict* secondary, const AcarsMlDict* labels,
                       const AcarsAirlinesDict* airlines) {
  // With VRS data the extended layout is used and only the label dictionary takes part; the
  // aircraft and airline dictionaries are ignored.
  if (m.vrs_info) return renderExtended(m, labels);
  return renderStandard(m, primary, secondary, labels, airlines);
}

}  // namespace ovx
