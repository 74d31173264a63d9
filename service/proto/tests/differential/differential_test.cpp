// Differential round trips against libprotobuf on random valid messages: what libprotobuf writes we
// decode, and what we write back libprotobuf reads as the same message, of the same size.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <random>

#include "service/proto/contact_details.pb.h"  // libprotobuf's classes (namespace difftest)
#include "service/proto/contact_details.pb.hpp"
#include "service/proto/content.pb.h"
#include "service/proto/content.pb.hpp"
#include "service/proto/envelope.pb.h"
#include "service/proto/envelope.pb.hpp"
#include "service/proto/provisioning.pb.h"
#include "service/proto/provisioning.pb.hpp"
#include "service/proto/websocket.pb.h"
#include "service/proto/websocket.pb.hpp"

namespace brenik::proto {
namespace {

namespace gp = google::protobuf;

// Walks a message's descriptor through reflection and gives its fields random values, so one class
// serves each libprotobuf type tested here. All values come from one generator: successive
// messages from one filler differ, while a run with the same seed repeats the sequence. An added
// or removed draw therefore shifts every message after it.
class RandomFiller {
 public:
  explicit RandomFiller(std::uint32_t seed, std::string excluded = {}) : rng_(seed), excluded_(std::move(excluded)) {}

  void fill(gp::Message& m, int depth) {
    const gp::Descriptor* d = m.GetDescriptor();
    const gp::Reflection* r = m.GetReflection();
    // Oneofs go first: one member is picked evenly, then set in three of four cases. If the pick
    // is the excluded field, the oneof stays empty instead of falling to another member.
    for (int i = 0; i < d->oneof_decl_count(); ++i) {
      const gp::OneofDescriptor* o = d->oneof_decl(i);
      const gp::FieldDescriptor* member = o->field(static_cast<int>(rng_() % o->field_count()));
      if (!coin(4) && member->full_name() != excluded_) set_field(m, r, member, depth);
    }
    for (int i = 0; i < d->field_count(); ++i) {
      const gp::FieldDescriptor* f = d->field(i);
      // Oneof members were settled above. Setting them here as well would replace the chosen one,
      // since setting a member clears its siblings.
      if (f->containing_oneof() != nullptr) continue;
      if (f->is_repeated()) {
        // Repeated fields get 0 to 3 elements; singular ones are present about half the time, so
        // absent and present fields mix within one message.
        int n = static_cast<int>(rng_() % 4);
        for (int k = 0; k < n; ++k) add_field(m, r, f, depth);
      } else if (coin(2)) {
        set_field(m, r, f, depth);
      }
    }
  }

 private:
  // True in about one draw out of n, so coin(4) holds a quarter of the time. n must be above zero.
  bool coin(int n) { return rng_() % n == 0; }

  // Mixes magnitudes so that varints of many lengths appear: 0 to 2, 0 to 299 (across the step
  // from one byte to two at 128), 32 bits and 64 bits. Callers cast to the field's type, so
  // 0xFFFFFFFF becomes -1 in an int32 field.
  std::uint64_t number() {
    switch (rng_() % 4) {
      case 0: return rng_() % 3;
      case 1: return rng_() % 300;
      case 2: return rng_();
      default: return (std::uint64_t{rng_()} << 32) | rng_();
    }
  }

  // Joins 0 to 5 pieces, each a whole UTF-8 sequence of one to four bytes, so the result is valid
  // UTF-8 as a string field requires. No pieces gives a field that is present but empty.
  std::string text() {
    static const char* pieces[] = {"a", "hi", " ", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\"", "\\", "\n"};
    std::string s;
    int n = static_cast<int>(rng_() % 6);
    for (int i = 0; i < n; ++i) s += pieces[rng_() % std::size(pieces)];
    return s;
  }

  // 0 to 39 arbitrary bytes, zeros and malformed UTF-8 included, which is why this serves bytes
  // fields and not string fields.
  std::string bytes() {
    std::string s(rng_() % 40, '\0');
    for (auto& c : s) c = static_cast<char>(rng_());
    return s;
  }

  // NaN is kept out because it is unequal to itself and would fail the comparison after a correct
  // round trip. Zero is forced in one of five draws, as the distribution would hardly ever give a
  // present zero.
  float finite_float() {
    std::uniform_real_distribution<float> dist(-1000.0f, 1000.0f);
    return coin(5) ? 0.0f : dist(rng_);
  }

  // Picks by index among the declared values, not by number, so gaps in the numbering do no harm
  // and undeclared numbers are not produced.
  const gp::EnumValueDescriptor* enum_value(const gp::FieldDescriptor* f) {
    const gp::EnumDescriptor* e = f->enum_type();
    return e->value(static_cast<int>(rng_() % e->value_count()));
  }

  void set_field(gp::Message& m, const gp::Reflection* r, const gp::FieldDescriptor* f, int depth) {
    using F = gp::FieldDescriptor;
    switch (f->cpp_type()) {
      case F::CPPTYPE_INT32: r->SetInt32(&m, f, static_cast<std::int32_t>(number())); break;
      case F::CPPTYPE_INT64: r->SetInt64(&m, f, static_cast<std::int64_t>(number())); break;
      case F::CPPTYPE_UINT32: r->SetUInt32(&m, f, static_cast<std::uint32_t>(number())); break;
      case F::CPPTYPE_UINT64: r->SetUInt64(&m, f, number()); break;
      case F::CPPTYPE_BOOL: r->SetBool(&m, f, coin(2)); break;
      case F::CPPTYPE_FLOAT: r->SetFloat(&m, f, finite_float()); break;
      case F::CPPTYPE_DOUBLE: r->SetDouble(&m, f, finite_float()); break;
      case F::CPPTYPE_ENUM: r->SetEnum(&m, f, enum_value(f)); break;
      // string and bytes share one C++ type, so the declared type decides between valid UTF-8 and
      // arbitrary bytes.
      case F::CPPTYPE_STRING: r->SetString(&m, f, f->type() == F::TYPE_STRING ? text() : bytes()); break;
      case F::CPPTYPE_MESSAGE: {
        // MutableMessage already makes the submessage present. Past the depth limit it stays
        // present but empty, which ends the recursion for types that contain themselves.
        gp::Message* sub = r->MutableMessage(&m, f);
        if (depth < 5) fill(*sub, depth + 1);
        break;
      }
    }
  }

  // The counterpart of set_field for repeated fields: each call appends one element, using the
  // same value sources and the same depth limit.
  void add_field(gp::Message& m, const gp::Reflection* r, const gp::FieldDescriptor* f, int depth) {
    using F = gp::FieldDescriptor;
    switch (f->cpp_type()) {
      case F::CPPTYPE_INT32: r->AddInt32(&m, f, static_cast<std::int32_t>(number())); break;
      case F::CPPTYPE_INT64: r->AddInt64(&m, f, static_cast<std::int64_t>(number())); break;
      case F::CPPTYPE_UINT32: r->AddUInt32(&m, f, static_cast<std::uint32_t>(number())); break;
      case F::CPPTYPE_UINT64: r->AddUInt64(&m, f, number()); break;
      case F::CPPTYPE_BOOL: r->AddBool(&m, f, coin(2)); break;
      case F::CPPTYPE_FLOAT: r->AddFloat(&m, f, finite_float()); break;
      case F::CPPTYPE_DOUBLE: r->AddDouble(&m, f, finite_float()); break;
      case F::CPPTYPE_ENUM: r->AddEnum(&m, f, enum_value(f)); break;
      case F::CPPTYPE_STRING: r->AddString(&m, f, f->type() == F::TYPE_STRING ? text() : bytes()); break;
      case F::CPPTYPE_MESSAGE: {
        gp::Message* sub = r->AddMessage(&m, f);
        if (depth < 5) fill(*sub, depth + 1);
        break;
      }
    }
  }

  std::mt19937 rng_;
  std::string excluded_;  // a field never set
};

// The span borrows the string's memory, so the string must outlive it and stay unchanged
// meanwhile.
std::span<const std::uint8_t> as_span(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Random values of `Theirs` written by libprotobuf decode in ours, and what ours writes back
// libprotobuf reads as the same value, of the same size. Returns the bytes written in all.
template <class Theirs, class Ours>
std::size_t round_trips(std::uint32_t seed, int count) {
  RandomFiller filler(seed);
  std::size_t total = 0;
  for (int i = 0; i < count; ++i) {
    Theirs original;
    filler.fill(original, 0);
    const std::string theirs = original.SerializeAsString();

    auto ours = platform::proto::decode<Ours>(as_span(theirs));
    EXPECT_TRUE(ours) << ours.error().text() << "\n" << original.DebugString();
    // The ASSERT macros need a function returning void, so this one pairs EXPECT with an explicit
    // return before an empty result is dereferenced.
    if (!ours) return total;
    std::vector<std::uint8_t> written = platform::proto::encode(*ours);
    // Field order does not alter the size, so this holds even where the two encoders order fields
    // differently. It catches what a reparse would hide, such as a packed list.
    EXPECT_EQ(written.size(), original.ByteSizeLong()) << original.DebugString();
    total += written.size();

    Theirs reparsed;
    EXPECT_TRUE(reparsed.ParseFromArray(written.data(), static_cast<int>(written.size())));
    EXPECT_TRUE(gp::util::MessageDifferencer::Equals(original, reparsed)) << original.DebugString() << "\n---\n"
                                                                          << reparsed.DebugString();
    // HasFailure looks at the whole running test, so the first bad message ends the loop, and
    // later calls in the same test stop after one message.
    if (::testing::Test::HasFailure()) return total;
  }
  return total;
}

TEST(DifferentialTest, RandomContentsRoundTripThroughBothCodecs) {
  const std::size_t total = round_trips<difftest::Content, Content>(1234, 1500);
  // An average above 100 bytes per message guards against a filler that sets almost nothing, with
  // which the round trips would pass without testing much.
  EXPECT_GT(total, 1500u * 100) << "the random contents should be substantial";
}

TEST(DifferentialTest, RandomSyncAndTransportMessagesRoundTripThroughBothCodecs) {
  // The sync message on its own reaches every one of its twenty members in a few hundred tries.
  EXPECT_GT((round_trips<difftest::SyncMessage, SyncMessage>(7, 800)), 800u * 20);
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // own arguments.
  EXPECT_GT((round_trips<difftest::Envelope, Envelope>(8, 300)), 300u * 10);
  EXPECT_GT((round_trips<difftest::WebSocketMessage, WebSocketMessage>(9, 300)), 300u * 10);
  EXPECT_GT((round_trips<difftest::ProvisionEnvelope, ProvisionEnvelope>(10, 100)), 100u);
  EXPECT_GT((round_trips<difftest::ProvisionMessage, ProvisionMessage>(11, 300)), 300u * 10);
  EXPECT_GT((round_trips<difftest::ContactDetails, ContactDetails>(12, 300)), 300u * 5);
}

TEST(DifferentialTest, BytesAreIdenticalWhereNoOneofIsReordered) {
  // libprotobuf writes every field at its own number; ours writes a oneof at its lowest member, which
  // moves only a pointer's CdnKey (15) in front of its other fields within a DataMessage. Without
  // it the two encoders must agree byte for byte.
  RandomFiller filler(99, "difftest.AttachmentPointer.cdn_key");
  for (int i = 0; i < 800; ++i) {
    difftest::DataMessage original;
    // Starting at depth 1 allows one level of nesting less than round_trips does. The exclusion
    // compares full names, so it works wherever an AttachmentPointer is nested.
    filler.fill(original, 1);
    const std::string theirs = original.SerializeAsString();
    auto ours = platform::proto::decode<DataMessage>(as_span(theirs));
    ASSERT_TRUE(ours) << ours.error().text();
    std::vector<std::uint8_t> written = platform::proto::encode(*ours);
    ASSERT_EQ(std::string(written.begin(), written.end()), theirs) << original.DebugString();
  }
}

}  // namespace
}  // namespace brenik::proto
