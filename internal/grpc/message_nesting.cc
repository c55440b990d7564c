#include "internal/grpc/message_nesting.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/cord.h"
#include "absl/strings/str_cat.h"
#include "google/protobuf/any.pb.h"

namespace vornal::grpc {
namespace {

namespace pb = ::google::protobuf;

constexpr char kTooDeepPayloadUrl[] = "type.vornal.dev/vornal.grpc.TooDeeplyNested";

enum WireType : uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

// One message being walked: its fields lie in [pos, end), and the walk goes on at `resume` in
// the enclosing message once they are done. A group has no length: it ends at its end-group
// tag, within the bounds of the message that holds it.
struct Frame {
  const pb::Descriptor* type;  // null for an unknown field's group or an unresolved Any
  const char* end;
  const char* resume;
  std::optional<uint32_t> group;  // the group's field number
  // Inside the message an Any carries: kept as the Any's bytes, so nothing in it is parsed.
  bool opaque = false;
};

// What the parser makes beyond the bytes themselves, by the wire's parts. Each is rather more
// than it takes, so that the sum bounds what a parse holds at its peak.

// An unknown field's entry, or one element of a repeated field, with its vector's growth.
constexpr size_t kFieldSlotCost = 32;
// A string the parser allocates (its header and the allocator's own), beside its bytes.
constexpr size_t kStringCost = 64;
// A set of unknown fields the parser allocates for an unknown group.
constexpr size_t kUnknownGroupCost = 64;

// A message of `type` the parser allocates: its header and at most 24 bytes a field.
size_t MessageCost(const pb::Descriptor& type) {
  return 32 + 24 * static_cast<size_t>(type.field_count());
}

// The elements of a packed field of `length` bytes: a varint takes at least a byte, and an
// element is at most 8 bytes in memory, doubled by the vector's growth.
size_t PackedCost(const pb::FieldDescriptor& field, uint64_t length) {
  switch (field.type()) {
    case pb::FieldDescriptor::TYPE_FIXED32:
    case pb::FieldDescriptor::TYPE_SFIXED32:
    case pb::FieldDescriptor::TYPE_FLOAT:
    case pb::FieldDescriptor::TYPE_FIXED64:
    case pb::FieldDescriptor::TYPE_SFIXED64:
    case pb::FieldDescriptor::TYPE_DOUBLE:
      return 2 * length;
    default:
      return 16 * length;
  }
}

class Reader {
 public:
  Reader(const char* pos, const char* end) : pos_(pos), end_(end) {}

  bool AtEnd() const { return pos_ >= end_; }
  const char* pos() const { return pos_; }

  std::optional<uint64_t> Varint() {
    uint64_t value = 0;
    for (int shift = 0; shift < 64 && pos_ < end_; shift += 7) {
      const auto byte = static_cast<uint8_t>(*pos_++);
      value |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return value;
    }
    return std::nullopt;
  }

  bool Skip(uint64_t n) {
    if (n > static_cast<uint64_t>(end_ - pos_)) return false;
    pos_ += n;
    return true;
  }

 private:
  const char* pos_;
  const char* end_;
};

// Where the value of an Any whose fields lie in [begin, end) is, and the type it names (null
// when no linked message type has that name, so nothing can unpack or print it as one). The
// last occurrence of each field wins, as when the Any is parsed. Only the Any's own fields are
// read; what they hold is skipped by its length.
struct AnyContent {
  const pb::Descriptor* type = nullptr;
  const char* begin = nullptr;
  const char* end = nullptr;
};

std::optional<AnyContent> ReadAny(const char* begin, const char* end) {
  Reader reader(begin, end);
  AnyContent content;
  std::string_view type_url;
  while (!reader.AtEnd()) {
    const std::optional<uint64_t> tag = reader.Varint();
    if (!tag) return std::nullopt;
    const auto wire_type = static_cast<uint32_t>(*tag & 7);
    const uint64_t number = *tag >> 3;
    if (wire_type != kLengthDelimited) {
      const bool skipped = wire_type == kVarint    ? reader.Varint().has_value()
                           : wire_type == kFixed64 ? reader.Skip(8)
                           : wire_type == kFixed32 ? reader.Skip(4)
                                                   : false;
      // A group inside an Any is no field of it; the parser decides what it makes of one.
      if (!skipped) return std::nullopt;
      continue;
    }
    const std::optional<uint64_t> length = reader.Varint();
    const char* field = reader.pos();
    if (!length || !reader.Skip(*length)) return std::nullopt;
    if (number == pb::Any::kTypeUrlFieldNumber) {
      type_url = std::string_view(field, *length);
    } else if (number == pb::Any::kValueFieldNumber) {
      content.begin = field;
      content.end = reader.pos();
    }
  }
  if (content.begin != nullptr) {
    // Printers and unpackers resolve the name after the last slash; any prefix is looked up
    // here, so the walk never sees less than they would.
    const size_t slash = type_url.rfind('/');
    const std::string_view name =
        slash == std::string_view::npos ? type_url : type_url.substr(slash + 1);
    content.type = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(std::string(name));
  }
  return content;
}

bool IsAny(const pb::Descriptor* type) {
  return type != nullptr && type->well_known_type() == pb::Descriptor::WELLKNOWNTYPE_ANY;
}

class Walk {
 public:
  Walk() { stack_.reserve(kMaxMessageNesting + 1); }

  // What the parse makes beyond the bytes of the message (see CheckMessageNesting).
  size_t parse_cost() const { return cost_; }

  absl::Status Run(const pb::Descriptor& type, std::string_view wire) {
    const char* begin = wire.data();
    const char* end = begin + wire.size();
    if (!Enter(&type, begin, end, end)) return TooDeep();
    Reader reader(pending_, stack_.back().end);
    while (!stack_.empty()) {
      Frame& frame = stack_.back();
      if (!frame.group && reader.pos() >= frame.end) {
        reader = Reader(frame.resume, stack_.size() > 1 ? stack_[stack_.size() - 2].end : end);
        stack_.pop_back();
        continue;
      }
      switch (Step(reader)) {
        case Result::kOk:
          break;
        case Result::kTooDeep:
          return TooDeep();
        case Result::kMalformed:
          // What could not be read is the parser's to refuse; the rest of the enclosing
          // message is still checked.
          if (!LeaveMalformed(reader)) return absl::OkStatus();
          break;
      }
    }
    return absl::OkStatus();
  }

 private:
  enum class Result { kOk, kTooDeep, kMalformed };

  // Pushes the message of `type` in [begin, end), or, for an Any, the Any and the message it
  // carries (which may be an Any again): each is one level. False past the bound.
  bool Enter(const pb::Descriptor* type, const char* begin, const char* end, const char* resume,
             std::optional<uint32_t> group = std::nullopt) {
    bool opaque = !stack_.empty() && stack_.back().opaque;
    for (;;) {
      if (stack_.size() > static_cast<size_t>(kMaxMessageNesting)) return false;
      std::optional<AnyContent> content;
      if (IsAny(type) && !group) content = ReadAny(begin, end);
      if (!content || content->begin == nullptr) {
        // Not an Any, or one with no readable value: nothing is inside it but its fields.
        stack_.push_back(Frame{.type = content ? nullptr : type,
                               .end = end,
                               .resume = resume,
                               .group = group,
                               .opaque = opaque});
        pending_ = begin;
        return true;
      }
      // The Any's own two strings, whose bytes the parse copies; what they hold is walked only
      // for its nesting.
      if (!opaque) cost_ += 2 * kStringCost + static_cast<size_t>(end - begin);
      opaque = true;
      stack_.push_back(Frame{
          .type = nullptr, .end = end, .resume = resume, .group = std::nullopt, .opaque = true});
      type = content->type;
      begin = content->begin;
      resume = end;
      end = content->end;
    }
  }

  Result Step(Reader& reader) {
    const Frame& frame = stack_.back();
    const std::optional<uint64_t> tag = reader.Varint();
    if (!tag) return Result::kMalformed;
    const auto wire_type = static_cast<uint32_t>(*tag & 7);
    const auto number = static_cast<uint32_t>(*tag >> 3);
    const pb::FieldDescriptor* field =
        frame.type != nullptr ? frame.type->FindFieldByNumber(static_cast<int>(number)) : nullptr;
    // Nothing in an Any's value is parsed, so nothing there costs.
    const bool counted = !frame.opaque;
    // Each scalar as if in a slot of its own (an unknown field's entry, a repeated field's
    // element): a known field of another wire type is kept as an unknown one, and a singular
    // field costs its slot only once in a message that has it once.
    const size_t slot = kFieldSlotCost;
    switch (wire_type) {
      case kVarint:
        if (counted) cost_ += slot;
        return reader.Varint() ? Result::kOk : Result::kMalformed;
      case kFixed64:
        if (counted) cost_ += slot;
        return reader.Skip(8) ? Result::kOk : Result::kMalformed;
      case kFixed32:
        if (counted) cost_ += slot;
        return reader.Skip(4) ? Result::kOk : Result::kMalformed;
      case kLengthDelimited: {
        const std::optional<uint64_t> length = reader.Varint();
        const char* begin = reader.pos();
        if (!length || !reader.Skip(*length)) return Result::kMalformed;
        const bool message = field != nullptr && field->type() == pb::FieldDescriptor::TYPE_MESSAGE;
        if (counted) {
          if (message) {
            cost_ += kFieldSlotCost + MessageCost(*field->message_type());
          } else if (field != nullptr && field->is_packable()) {
            cost_ += PackedCost(*field, *length);
          } else {
            // A string, bytes, or an unknown field's copy of its bytes.
            cost_ += slot + kStringCost + *length;
          }
        }
        // Strings, bytes, packed scalars and unknown fields are kept as bytes: nothing walks
        // into them.
        if (!message) return Result::kOk;
        const char* end = reader.pos();
        if (!Enter(field->message_type(), begin, end, end)) return Result::kTooDeep;
        reader = Reader(pending_, stack_.back().end);
        return Result::kOk;
      }
      case kStartGroup: {
        // Unknown groups are parsed into nested unknown-field sets, so they count as well.
        const pb::Descriptor* type =
            field != nullptr && field->type() == pb::FieldDescriptor::TYPE_GROUP
                ? field->message_type()
                : nullptr;
        if (counted) {
          cost_ += kFieldSlotCost + (type != nullptr ? MessageCost(*type) : kUnknownGroupCost);
        }
        if (!Enter(type, reader.pos(), frame.end, nullptr, number)) return Result::kTooDeep;
        return Result::kOk;
      }
      case kEndGroup:
        if (frame.group != number) return Result::kMalformed;
        stack_.pop_back();
        return Result::kOk;
      default:
        return Result::kMalformed;
    }
  }

  // Abandons the innermost length-delimited message (and the groups open inside it) after bytes
  // that cannot be read, and goes on in the message around it; false when that was the top.
  bool LeaveMalformed(Reader& reader) {
    while (!stack_.empty() && stack_.back().group) stack_.pop_back();
    if (stack_.size() <= 1) return false;
    const char* resume = stack_.back().resume;
    stack_.pop_back();
    reader = Reader(resume, stack_.back().end);
    return true;
  }

  static absl::Status TooDeep() {
    absl::Status status = absl::InvalidArgumentError(
        absl::StrCat("grpc: message nested deeper than ", kMaxMessageNesting, " levels"));
    status.SetPayload(kTooDeepPayloadUrl, absl::Cord());
    return status;
  }

  std::vector<Frame> stack_;
  size_t cost_ = 0;
  // Where the fields of the message just entered begin.
  const char* pending_ = nullptr;
};

}  // namespace

absl::Status CheckMessageNesting(const pb::Descriptor& type, std::string_view wire,
                                 size_t* parse_cost) {
  Walk walk;
  absl::Status status = walk.Run(type, wire);
  if (parse_cost != nullptr) *parse_cost = walk.parse_cost();
  return status;
}

bool IsTooDeeplyNested(const absl::Status& status) {
  return status.GetPayload(kTooDeepPayloadUrl).has_value();
}

}  // namespace vornal::grpc
