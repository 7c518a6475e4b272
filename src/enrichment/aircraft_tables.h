// Built-in tables: 24-bit address blocks (state of registry and flag) and IATA to ICAO airline codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace ovx {

struct AddressBlock {
  std::uint32_t first;
  std::uint32_t last;  // inclusive
  const char* country;
  const char* flagFile;
};

// The first block, in table order, that holds `address`; null when none does (address 0, the
// "unknown" value, lies in no block).
const AddressBlock* findAddressBlock(std::uint32_t address);

// The whole table in lookup order.
const AddressBlock* addressBlocks();
std::size_t addressBlockCount();

// IATA two-letter code -> ICAO three-letter code; built on first use, read-only afterwards.
const std::map<std::string, std::string>& airlineCodes();

// "BA0123" -> "BAW123": the ICAO airline prefix followed by the flight number without leading
// zeros. Empty when the first two characters are not a known IATA code.
std::string toIcaoFlightId(const std::string& flightId);

}  // namespace ovx
