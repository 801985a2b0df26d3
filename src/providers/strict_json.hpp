#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

// Decodes a JSON array of platform records straight from the parser's events, checking each
// record against a fixed shape: the keys it names, their JSON types, which are required, and no
// named key twice in one object. Values under keys that a shape does not name are skipped
// unread, so neither their types nor their duplicates matter.
namespace korvane::strict_json {

enum class Type : std::uint8_t {
  kString,
  kBoolean,
  kUnsigned,  // a JSON number without sign, fraction or exponent that fits in 64 bits
  kObject,
};

struct Shape;

struct Key {
  std::string_view name;
  Type type;
  bool required;                 // required keys reject null; optional ones take null as "none"
  int slot;                      // where the value lands in the record's slots
  const Shape* shape = nullptr;  // the nested object's keys, for kObject
};

struct Shape {
  std::span<const Key> keys;
};

// One decoded value. `present` is false for a missing key or null; for an object it tells
// that the object was given, its own keys filling their own slots.
struct Slot {
  bool present = false;
  bool flag = false;
  std::uint64_t number = 0;
  std::string text;
};

using RecordSink = std::function<void(std::span<Slot> slots)>;

// Parses `body` as one JSON array (whitespace around it allowed) of objects of `record`, calling
// `sink` with the slots of each complete element in order; `slot_count` is the number of slots
// that the shape's keys use. The error is a one-line description of the first fault.
Result<void> decode_array(std::string_view body, const Shape& record, std::size_t slot_count,
                          const RecordSink& sink);

}  // namespace korvane::strict_json
