// How an event travels in a NATS message: a binary prefix with the record's fields, followed by
// the payload bytes unchanged. Every number is little-endian.
//
//   offset  size  field
//     0       4   magic "TLEV"
//     4       2   format version (1); a reader drops a message of a version it does not know
//     6       2   prefix length in bytes: 48 + body length, or more (a reader skips what it
//                 does not know, so fields can be appended after the body without a new
//                 version)
//     8       8   origin: the publishing host's ID (a hash of its host token)
//    16       8   sequence: counts the publishing bridge's messages, from 1
//    24       4   senderId
//    28       4   requestKey
//    32       4   type
//    36       4   eventClass
//    40       2   kind: 0 event, 1 request, 2 answers to a request
//    42       2   body length: the body up to its last non-zero byte (0 to 152); the rest of
//                 the 152 body bytes are zero
//    44       4   dataSize: the payload bytes after the prefix, exactly (at most kMaxWirePayload)
//    48       n   body[0..n)
//   prefix        payload
//
// Most events use a few body bytes or none: a 64-byte event then travels in 112 bytes, not 264.
// A message of kind "answers" carries, as its payload, zero or more answers one after another,
// each a full message of kind 0. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <tiloserver/tilo_plugin.h>

namespace natsbridge {

constexpr uint16_t kWireVersion = 1;
// The fixed part of the prefix, and the longest prefix this version writes.
constexpr size_t kFixedPrefixSize = 48;
constexpr size_t kMaxPrefixSize = kFixedPrefixSize + TILO_EVENT_BODY_SIZE;

enum class MessageKind : uint32_t { kEvent = 0, kRequest = 1, kAnswers = 2 };

struct WireHeader {
  uint64_t origin = 0;
  uint64_t sequence = 0;
  MessageKind kind = MessageKind::kEvent;
  CoreEventFields fields{};  // `data` is not carried; `dataSize` is
};

// The prefix length for `fields` (its body trimmed of trailing zero bytes).
size_t PrefixSize(const CoreEventFields& fields);
// Writes the prefix for `header` into `out`: PrefixSize(header.fields) bytes.
void EncodePrefix(const WireHeader& header, uint8_t* out);

// Why a message is not read. Each has a name for logs and metrics (WireFaultName).
enum class WireFault {
  kNone,
  kTooShort,         // shorter than the fixed prefix
  kMagic,            // does not begin with "TLEV"
  kVersion,          // a version this reader does not know
  kPrefixLength,     // prefix length below 48 + body length, or past the message's end
  kBodyLength,       // body length over 152
  kKind,             // a kind this reader does not know
  kPayloadLength,    // payload length other than the bytes that follow the prefix
  kPayloadTooLarge,  // a payload the core could never queue
};
constexpr int kWireFaultCount = static_cast<int>(WireFault::kPayloadTooLarge) + 1;
// "too_short", "magic", "version", "prefix_length", "body_length", "kind", "payload_length",
// "payload_too_large" ("none" for kNone).
const char* WireFaultName(WireFault fault);

// The largest payload a message may carry: the core refuses a post whose copy (the record and
// the payload) would not fit its 256 MiB queue even when empty.
constexpr size_t kMaxWirePayload = (size_t{256} << 20) - TILO_CORE_EVENT_SIZE;

// Reads a message of `size` bytes. On success `header` holds its fields, with `fields.data`
// pointing at the payload inside `message` and `fields.dataSize` its length. False for anything
// that is not a well-formed message of a known version, with the reason in `fault` when given.
bool DecodeMessage(const uint8_t* message, size_t size, WireHeader* header,
                   WireFault* fault = nullptr);

// Reads one message of a run of them (the payload of an answers message): like DecodeMessage,
// but the message may be followed by others. Returns the bytes it took, or 0 when the bytes at
// `message` do not begin with a well-formed message.
size_t DecodeNext(const uint8_t* message, size_t available, WireHeader* header,
                  WireFault* fault = nullptr);

// The origin ID of a host token (64-bit FNV-1a).
uint64_t OriginId(const std::string& host);

}  // namespace natsbridge
