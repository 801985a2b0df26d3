/*
 * Runs nlohmann's SAX parser over a body and turns its events into filled slots, without building
 * a document tree. Each value's start goes through `where()`, which decides from the stack and the
 * skip state whether it is skipped, the root, an element or a named field. `key()` must have run
 * before a field's value, since it leaves the matched key in `pending_` for it. An element's
 * closing brace passes the shared slots to the sink, and the first fault is kept as text and stops
 * the parse.
 */
#include "providers/strict_json.hpp"

#include <exception>
#include <nlohmann/json.hpp>
#include <vector>

#include "providers/body_text.hpp"

namespace korvane::strict_json {

namespace {

using Json = nlohmann::json;

// What the parser delivered, split finer than `Type`: kNumber covers negative, fractional and
// oversized numbers, which no `Type` accepts, so they can only end in a type error.
enum class Found : std::uint8_t { kNull, kBoolean, kNumber, kUnsigned, kString, kObject, kArray };

std::string expected_text(const Key& key) {
  std::string text;
  switch (key.type) {
    case Type::kString:
      text = "a string";
      break;
    case Type::kBoolean:
      text = "a boolean";
      break;
    case Type::kUnsigned:
      text = "a non-negative integer";
      break;
    case Type::kObject:
      text = "an object";
      break;
  }
  return key.required ? text : text + " or null";
}

// Null fits no type here; `scalar()` lets it through for optional keys before asking.
bool fits(Type type, Found found) {
  switch (type) {
    case Type::kString:
      return found == Found::kString;
    case Type::kBoolean:
      return found == Found::kBoolean;
    case Type::kUnsigned:
      return found == Found::kUnsigned;
    case Type::kObject:
      return found == Found::kObject;
  }
  return false;
}

// Receives the parser's events. Only the objects of the record shapes are tracked in `stack_`;
// a value under a key the shape does not name is skipped by counting its nesting depth.
class Handler {
 public:
  Handler(const Shape& record, std::size_t slot_count, const RecordSink& sink)
      : record_(record), slots_(slot_count), sink_(sink) {}

  const std::string& error() const { return error_; }

  bool null() {
    return scalar(
        Found::kNull, [] { return std::string("null"); }, [](Slot&) {});
  }

  bool boolean(bool value) {
    return scalar(
        Found::kBoolean, [] { return std::string("a boolean"); },
        [&](Slot& slot) { slot.flag = value; });
  }

  // The parser sends integers written with a minus sign here and the rest to `number_unsigned`, so
  // -5 is refused for an unsigned key while 5 is stored.
  bool number_integer(Json::number_integer_t value) {
    return scalar(
        Found::kNumber, [&] { return "the number " + std::to_string(value); }, [](Slot&) {});
  }

  bool number_unsigned(Json::number_unsigned_t value) {
    return scalar(
        Found::kUnsigned, [&] { return "the number " + std::to_string(value); },
        [&](Slot& slot) { slot.number = value; });
  }

  // Fractions, exponents and integers beyond 64 bits all arrive here.
  bool number_float(Json::number_float_t, const Json::string_t& text) {
    return scalar(
        Found::kNumber, [&] { return "the number " + text; }, [](Slot&) {});
  }

  bool string(Json::string_t& value) {
    return scalar(
        Found::kString, [] { return std::string("a string"); },
        [&](Slot& slot) { slot.text = value; });
  }

  bool binary(Json::binary_t&) { return fail("unexpected binary value"); }

  bool start_object(std::size_t) {
    switch (where()) {
      case Where::kSkipped:
        ++skip_depth_;
        return true;
      case Where::kRoot:
        return fail("expected a JSON array, found an object");
      case Where::kElement:
        // The slots are reused for each element, nested objects included, so they are cleared here
        // once. Otherwise a key left out of this element would show the previous element's value.
        for (Slot& slot : slots_) {
          slot.present = false;
          slot.flag = false;
          slot.number = 0;
          slot.text.clear();
        }
        stack_.push_back({&record_, nullptr, 0});
        return true;
      case Where::kField:
        if (pending_->type != Type::kObject) return type_error(*pending_, "an object");
        slots_[pending_->slot].present = true;
        // The key's shape must not be null: a frame without a shape stands for the root array.
        stack_.push_back({pending_->shape, pending_, 0});
        return true;
    }
    return false;
  }

  bool key(Json::string_t& name) {
    // Inside a skipped value the top frame is still the enclosing object, so matching names
    // against it would report false duplicates.
    if (skip_depth_ > 0) return true;
    Frame& top = stack_.back();
    for (std::size_t i = 0; i < top.shape->keys.size(); ++i) {
      const Key& key = top.shape->keys[i];
      if (key.name != name) continue;
      // One bit per key position, which limits a shape to 64 keys. The key at index 2 sets bit 4,
      // and meeting that bit again means a duplicate.
      std::uint64_t bit = std::uint64_t{1} << i;
      if (top.seen & bit) return fail(at_element() + "\"" + path_to(key) + "\" appears twice");
      top.seen |= bit;
      pending_ = &key;
      return true;
    }
    // Tells `where()` to skip the value that follows, whether it is a scalar or a whole object or
    // array.
    skip_next_ = true;
    return true;
  }

  bool end_object() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    const Frame& top = stack_.back();
    for (std::size_t i = 0; i < top.shape->keys.size(); ++i) {
      const Key& key = top.shape->keys[i];
      // A required key counts as given once its name was seen; a null or wrongly typed value has
      // already failed by then.
      if (key.required && !(top.seen & (std::uint64_t{1} << i))) {
        return fail(at_element() + "missing \"" + path_to(key) + "\"");
      }
    }
    stack_.pop_back();
    // The root array's frame lies below every tracked object, so the stack is not empty here. A
    // frame without a shape on top means a whole element has closed, not a nested object.
    if (stack_.back().shape == nullptr) {
      sink_(slots_);
      ++element_;
    }
    return true;
  }

  bool start_array(std::size_t) {
    switch (where()) {
      case Where::kSkipped:
        ++skip_depth_;
        return true;
      case Where::kRoot:
        stack_.push_back({nullptr, nullptr, 0});
        return true;
      case Where::kElement:
        return fail(at_element() + "expected an object, found an array");
      case Where::kField:
        return type_error(*pending_, "an array");
    }
    return false;
  }

  bool end_array() {
    // Arrays are entered only as the root or inside a skipped value, so at depth zero this closes
    // the root.
    if (skip_depth_ > 0) {
      --skip_depth_;
    } else {
      stack_.pop_back();
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const Json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag; keep its position and reason.
    std::string_view what = e.what();
    if (auto tag_end = what.find("] ");
        !what.empty() && what.front() == '[' && tag_end != std::string_view::npos) {
      what.remove_prefix(tag_end + 2);
    }
    return fail(std::string(what));
  }

 private:
  enum class Where : std::uint8_t { kSkipped, kRoot, kElement, kField };

  struct Frame {
    const Shape* shape;    // nullptr for the root array
    const Key* opened_by;  // the key whose value this object is; nullptr for an element
    std::uint64_t seen;    // bit i: shape->keys[i] was given
  };

  // Where the value that starts now belongs. Consumes the pending "skip" of an unnamed key.
  Where where() {
    // Depth is tested first because the stack does not change while skipping. For an unnamed key
    // holding {"a": [1]}, the depth goes 1, 2, 1, 0, and the next key is matched again.
    if (skip_depth_ > 0) return Where::kSkipped;
    if (stack_.empty()) return Where::kRoot;
    if (stack_.back().shape == nullptr) return Where::kElement;
    if (skip_next_) {
      skip_next_ = false;
      return Where::kSkipped;
    }
    return Where::kField;
  }

  // `describe` names the value for an error message; it runs only when one is needed.
  template <class Describe, class Store>
  bool scalar(Found found, Describe describe, Store store) {
    switch (where()) {
      case Where::kSkipped:
        return true;
      case Where::kRoot:
        return fail("expected a JSON array, found " + describe());
      case Where::kElement:
        return fail(at_element() + "expected an object, found " + describe());
      case Where::kField:
        break;
    }
    const Key& key = *pending_;
    // The slot stays as the element's start cleared it, so an optional null looks the same as a
    // missing key.
    if (found == Found::kNull && !key.required) return true;
    if (!fits(key.type, found)) return type_error(key, describe());
    Slot& slot = slots_[key.slot];
    slot.present = true;
    store(slot);
    return true;
  }

  // Joins the keys that opened the current objects with dots: key "name" inside the object under
  // "owner" gives "owner.name". It must run before the object's frame is popped.
  std::string path_to(const Key& key) const {
    std::string path;
    for (const Frame& frame : stack_) {
      if (frame.opened_by != nullptr) path.append(frame.opened_by->name).append(".");
    }
    return path.append(key.name);
  }

  // Elements count from 0, and the number rises only after the sink has taken one.
  std::string at_element() const { return "element " + std::to_string(element_) + ": "; }

  bool type_error(const Key& key, std::string_view found_text) {
    return fail(at_element() + "\"" + path_to(key) + "\" must be " + expected_text(key) +
                ", found " + std::string(found_text));
  }

  bool fail(std::string text) {
    // Keeps the first message, and the false it returns makes the parser stop.
    if (error_.empty()) error_ = one_line(text);
    return false;
  }

  const Shape& record_;
  std::vector<Slot> slots_;
  const RecordSink& sink_;
  std::vector<Frame> stack_;
  const Key* pending_ = nullptr;
  bool skip_next_ = false;
  std::size_t skip_depth_ = 0;
  std::size_t element_ = 0;
  std::string error_;
};

}  // namespace

// Elements before a fault have already reached the sink when the error is returned, so a caller
// that wants all or nothing must drop them. The slots are overwritten by the next element, so the
// sink must copy or move out what it keeps.
Result<void> decode_array(std::string_view body, const Shape& record, std::size_t slot_count,
                          const RecordSink& sink) {
  // The parser would skip a byte order mark silently; only whitespace may surround the array.
  if (body.starts_with("\xEF\xBB\xBF")) {
    return Error{"unexpected byte order mark at the start of the body"};
  }
  Handler handler(record, slot_count, sink);
  try {
    // The sink runs inside this call, so a standard exception it throws also becomes an error
    // result.
    if (Json::sax_parse(body.data(), body.data() + body.size(), &handler)) return {};
  } catch (const std::exception& e) {
    return Error{one_line(e.what())};
  }
  return Error{handler.error().empty() ? std::string("invalid JSON") : handler.error()};
}

}  // namespace korvane::strict_json
