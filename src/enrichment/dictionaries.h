// The four dataset dictionaries: message labels, airlines, and aircraft by registration.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <string>

namespace ovx {

class AcarsParseException : public std::exception {
 public:
  const char* what() const noexcept override { return "AcarsParseException"; }
};

class AcarsDictNotFoundException : public std::exception {
 public:
  const char* what() const noexcept override { return "AcarsDictNotFoundException"; }
};

// Reads the comma-separated fields of one dataset line.
class DatasetLine {
 public:
  explicit DatasetLine(const std::string& trimmedLine) : line_(trimmedLine) {}
  // The next field, trimmed. A required field past the end of the line throws AcarsParseException;
  // an optional one is empty then.
  std::string field(bool required);

 private:
  const std::string& line_;
  std::string::size_type pos_ = 0;
  bool exhausted_ = false;
};

template <class T>
class AcarsBaseDict {
 public:
  virtual ~AcarsBaseDict() = default;

  // Parses one line of the file and inserts its entry; a bad line is reported on standard
  // error and skipped.
  virtual void parseLine(const std::string& line) = 0;

  const T& get(const std::string& key) const {
    auto it = entries_.find(key);
    if (it == entries_.end()) throw AcarsDictNotFoundException();
    return it->second;
  }

  // Reads the file line by line; a file that cannot be opened leaves the dictionary empty.
  void load(const std::string& path);

  std::uint32_t size() const { return count_; }

 protected:
  // The first entry for a key wins.
  void insert(const std::string& key, const T& value) {
    if (key.empty()) return;
    if (entries_.emplace(key, value).second) ++count_;
  }

 private:
  std::map<std::string, T> entries_;
  std::uint32_t count_ = 0;
};

struct AcarsMlValue {
  std::string label;
  std::string description;
};

struct AcarsAirlinesValue {
  std::string code;
  std::string name;
};

struct AcarsAircraftPrimaryValue {
  std::string registration;
  std::string vendor;
  std::string shortType;
  std::string fullType;
  std::string cn;
  std::string carrier;
  std::string carrierIcao;
  std::string remarks;
};

struct AcarsAircraftSecondaryValue {
  std::string registration;
  std::string fullType;
  std::string carrierIcao;
  std::string cn;
};

class AcarsMlDict : public AcarsBaseDict<AcarsMlValue> {
 public:
  void parseLine(const std::string& line) override;
};

class AcarsAirlinesDict : public AcarsBaseDict<AcarsAirlinesValue> {
 public:
  void parseLine(const std::string& line) override;
};

class AcarsAircraftPrimaryDict : public AcarsBaseDict<AcarsAircraftPrimaryValue> {
 public:
  void parseLine(const std::string& line) override;
};

class AcarsAircraftSecondaryDict : public AcarsBaseDict<AcarsAircraftSecondaryValue> {
 public:
  void parseLine(const std::string& line) override;
};

// The program-wide primary, secondary and airline dictionaries.
AcarsAircraftPrimaryDict& primaryAircraftDict();
AcarsAircraftSecondaryDict& secondaryAircraftDict();
AcarsAirlinesDict& airlinesDict();

}  // namespace ovx
