// Dataset file parsing for the four dictionaries.
#include "enrichment/dictionaries.h"

#include <fstream>
#include <iostream>

#include <boost/algorithm/string/trim.hpp>

namespace ovx {

// Fields are read left to right; once exhausted, every later call acts as past the end. For "A,,B"
// the calls yield "A", "", "B", so an empty middle field still satisfies a required read.
std::string DatasetLine::field(bool required) {
  // A trailing comma leaves nothing to read, like the end of the line.
  if (exhausted_ || pos_ >= line_.size()) {
    // E.g. "A," yields "A" and leaves pos_ at 2, the line's size, so the next call lands here.
    exhausted_ = true;
    if (required) throw AcarsParseException();
    return std::string();
  }
  const auto comma = line_.find(',', pos_);
  std::string value;
  if (comma == std::string::npos) {
    value = line_.substr(pos_);
    exhausted_ = true;
  } else {
    value = line_.substr(pos_, comma - pos_);
    pos_ = comma + 1;
  }
  boost::algorithm::trim(value);
  return value;
}

template <class T>
void AcarsBaseDict<T>::load(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  // getline fails at end of file, which clears good() and ends the loop; a file that fails to open
  // is never read.
  while (in.good()) {
    if (std::getline(in, line)) parseLine(line);
  }
}

namespace {

// Common line handling: trim, skip blanks and comments, report a short line.
template <class Fn>
void parseDatasetLine(std::string line, Fn&& fill) {
  boost::algorithm::trim(line);
  if (line.empty() || line[0] == '#') return;
  try {
    // DatasetLine keeps a reference to `line`, which is why this function takes its own copy that
    // outlives `fields`.
    DatasetLine fields(line);
    fill(fields);
  } catch (const AcarsParseException&) {
    std::cerr << "Error parse line" << line << std::endl;
  }
}

}  // namespace

void AcarsMlDict::parseLine(const std::string& line) {
  parseDatasetLine(line, [this](DatasetLine& f) {
    AcarsMlValue v;
    v.label = f.field(true);
    v.description = f.field(false);
    insert(v.label, v);
  });
}

void AcarsAirlinesDict::parseLine(const std::string& line) {
  parseDatasetLine(line, [this](DatasetLine& f) {
    AcarsAirlinesValue v;
    v.code = f.field(true);
    v.name = f.field(false);
    insert(v.code, v);
  });
}

void AcarsAircraftPrimaryDict::parseLine(const std::string& line) {
  parseDatasetLine(line, [this](DatasetLine& f) {
    AcarsAircraftPrimaryValue v;
    v.registration = f.field(true);
    // Seven required fields: a line with fewer than seven is rejected, while remarks may be
    // absent.
    v.vendor = f.field(true);
    v.shortType = f.field(true);
    v.fullType = f.field(true);
    v.cn = f.field(true);
    v.carrier = f.field(true);
    v.carrierIcao = f.field(true);
    v.remarks = f.field(false);
    insert(v.registration, v);
  });
}

void AcarsAircraftSecondaryDict::parseLine(const std::string& line) {
  parseDatasetLine(line, [this](DatasetLine& f) {
    AcarsAircraftSecondaryValue v;
    v.registration = f.field(true);
    v.carrierIcao = f.field(true);
    v.fullType = f.field(true);
    v.cn = f.field(false);
    insert(v.registration, v);
  });
}

// load() is defined here rather than in the header, so each value type it is used with needs an
// explicit instantiation.
template class AcarsBaseDict<AcarsMlValue>;
template class AcarsBaseDict<AcarsAirlinesValue>;
template class AcarsBaseDict<AcarsAircraftPrimaryValue>;
template class AcarsBaseDict<AcarsAircraftSecondaryValue>;

AcarsAircraftPrimaryDict& primaryAircraftDict() {
  // Created on the first call; C++ guarantees this initialization happens once even with
  // concurrent first callers.
  static AcarsAircraftPrimaryDict d;
  return d;
}

AcarsAircraftSecondaryDict& secondaryAircraftDict() {
  static AcarsAircraftSecondaryDict d;
  return d;
}

AcarsAirlinesDict& airlinesDict() {
  static AcarsAirlinesDict d;
  return d;
}

}  // namespace ovx
