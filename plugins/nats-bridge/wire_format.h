// How an event travels in a NATS message: a fixed binary prefix with the record's fields,
// followed by the payload bytes unchanged. Every number is little-endian.
//
//   offset  size  field
//     0       4   magic "TLEV"
//     4       2   format version (1)
//     6       2   prefix length in bytes (200 in version 1; a reader skips what it does not know)
//     8       8   origin: the publishing host's ID (a hash of its host token)
//    16       8   sequence: counts the publishing bridge's messages, from 1
//    24       4   senderId
//    28       4   requestKey
//    32       4   type
//    36       4   eventClass
//    40       4   kind: 0 event, 1 request, 2 answers to a request
//    44       4   dataSize (payload bytes after the prefix)
//    48     152   body
//   200           payload
//
// A message of kind "answers" carries, as its payload, zero or more answers one after another,
// each a full prefix (kind 0) and its payload. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <tiloserver/tilo_plugin.h>

namespace natsbridge {

constexpr uint16_t kWireVersion = 1;
constexpr size_t kPrefixSize = 200;

enum class MessageKind : uint32_t { kEvent = 0, kRequest = 1, kAnswers = 2 };

struct WireHeader {
  uint64_t origin = 0;
  uint64_t sequence = 0;
  MessageKind kind = MessageKind::kEvent;
  CoreEventFields fields{};  // `data` is not carried; `dataSize` is
};

// Writes the prefix for `header` into `out` (kPrefixSize bytes).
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
