// How an event travels in a NATS message: a binary prefix with the record's fields, followed by
// the payload bytes unchanged. Every number is little-endian.
//
//   offset  size  field
//     0       4   magic "TLEV"
//     4       2   format version (1)
//     6       2   prefix length in bytes: 48 + body length, or more (a reader skips what it
//                 does not know, so later versions can append fields after the body)
//     8       8   origin: the publishing host's ID (a hash of its host token)
//    16       8   sequence: counts the publishing bridge's messages, from 1
//    24       4   senderId
//    28       4   requestKey
//    32       4   type
//    36       4   eventClass
//    40       2   kind: 0 event, 1 request, 2 answers to a request
//    42       2   body length: the body up to its last non-zero byte (0 to 152); the rest of
//                 the 152 body bytes are zero
//    44       4   dataSize (payload bytes after the prefix)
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

// Reads a message of `size` bytes. On success `header` holds its fields, with `fields.data`
// pointing at the payload inside `message` and `fields.dataSize` its length. False for anything
// that is not a well-formed message of a known version: wrong magic, a prefix shorter than
// version 1's, or a payload length that does not match what is left.
bool DecodeMessage(const uint8_t* message, size_t size, WireHeader* header);

// Reads one message of a run of them (the payload of an answers message): like DecodeMessage,
// but the message may be followed by others. Returns the bytes it took, or 0 when the bytes at
// `message` do not begin with a well-formed message.
size_t DecodeNext(const uint8_t* message, size_t available, WireHeader* header);

// The origin ID of a host token (64-bit FNV-1a).
uint64_t OriginId(const std::string& host);

}  // namespace natsbridge
