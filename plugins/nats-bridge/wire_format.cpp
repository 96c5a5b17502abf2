#include "plugins/nats-bridge/wire_format.h"

#include <cstring>

namespace natsbridge {
namespace {

constexpr uint8_t kMagic[4] = {'T', 'L', 'E', 'V'};

void Put16(uint8_t* out, uint16_t value) {
  out[0] = static_cast<uint8_t>(value);
  out[1] = static_cast<uint8_t>(value >> 8);
}
void Put32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i)
    out[i] = static_cast<uint8_t>(value >> (8 * i));
}
void Put64(uint8_t* out, uint64_t value) {
  for (int i = 0; i < 8; ++i)
    out[i] = static_cast<uint8_t>(value >> (8 * i));
}
uint16_t Get16(const uint8_t* in) {
  return static_cast<uint16_t>(in[0] | in[1] << 8);
}
uint32_t Get32(const uint8_t* in) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i)
    value = value << 8 | in[i];
  return value;
}
uint64_t Get64(const uint8_t* in) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i)
    value = value << 8 | in[i];
  return value;
}

}  // namespace

namespace {
size_t BodyLength(const CoreEventFields& fields) {
  size_t length = TILO_EVENT_BODY_SIZE;
  while (length > 0 && fields.body[length - 1] == 0) {
    --length;
  }
  return length;
}
}  // namespace

size_t PrefixSize(const CoreEventFields& fields) {
  return kFixedPrefixSize + BodyLength(fields);
}

void EncodePrefix(const WireHeader& header, uint8_t* out) {
  size_t bodyLength = BodyLength(header.fields);
  std::memcpy(out, kMagic, 4);
  Put16(out + 4, kWireVersion);
  Put16(out + 6, static_cast<uint16_t>(kFixedPrefixSize + bodyLength));
  Put64(out + 8, header.origin);
  Put64(out + 16, header.sequence);
  Put32(out + 24, header.fields.senderId);
  Put32(out + 28, header.fields.requestKey);
  Put32(out + 32, header.fields.type);
  Put32(out + 36, header.fields.eventClass);
  Put16(out + 40, static_cast<uint16_t>(header.kind));
  Put16(out + 42, static_cast<uint16_t>(bodyLength));
  Put32(out + 44, header.fields.dataSize);
  std::memcpy(out + kFixedPrefixSize, header.fields.body, bodyLength);
}

bool DecodeMessage(const uint8_t* message, size_t size, WireHeader* header, WireFault* fault) {
  size_t taken = DecodeNext(message, size, header, fault);
  if (taken != 0 && taken != size && fault != nullptr) {
    *fault = WireFault::kPayloadLength;
  }
  return taken != 0 && taken == size;
}

const char* WireFaultName(WireFault fault) {
  switch (fault) {
    case WireFault::kNone:
      return "none";
    case WireFault::kTooShort:
      return "too_short";
    case WireFault::kMagic:
      return "magic";
    case WireFault::kVersion:
      return "version";
    case WireFault::kPrefixLength:
      return "prefix_length";
    case WireFault::kBodyLength:
      return "body_length";
    case WireFault::kKind:
      return "kind";
    case WireFault::kPayloadLength:
      return "payload_length";
    case WireFault::kPayloadTooLarge:
      return "payload_too_large";
  }
  return "none";
}

size_t DecodeNext(const uint8_t* message, size_t size, WireHeader* header, WireFault* fault) {
  WireFault ignored;
  WireFault& why = fault != nullptr ? *fault : ignored;
  why = WireFault::kNone;
  if (size < kFixedPrefixSize) {
    why = WireFault::kTooShort;
    return 0;
  }
  if (std::memcmp(message, kMagic, 4) != 0) {
    why = WireFault::kMagic;
    return 0;
  }
  if (Get16(message + 4) != kWireVersion) {
    why = WireFault::kVersion;
    return 0;
  }
  size_t prefix = Get16(message + 6);
  size_t bodyLength = Get16(message + 42);
  uint32_t kind = Get16(message + 40);
  uint32_t dataSize = Get32(message + 44);
  if (bodyLength > TILO_EVENT_BODY_SIZE) {
    why = WireFault::kBodyLength;
  } else if (prefix < kFixedPrefixSize + bodyLength || prefix > size) {
    why = WireFault::kPrefixLength;
  } else if (kind > static_cast<uint32_t>(MessageKind::kAnswers)) {
    why = WireFault::kKind;
  } else if (dataSize > kMaxWirePayload) {
    why = WireFault::kPayloadTooLarge;
  } else if (dataSize > size - prefix) {
    why = WireFault::kPayloadLength;
  }
  if (why != WireFault::kNone) {
    return 0;
  }
  header->origin = Get64(message + 8);
  header->sequence = Get64(message + 16);
  header->kind = static_cast<MessageKind>(kind);
  header->fields = CoreEventFields{};
  header->fields.senderId = Get32(message + 24);
  header->fields.requestKey = Get32(message + 28);
  header->fields.type = Get32(message + 32);
  header->fields.eventClass = Get32(message + 36);
  header->fields.dataSize = dataSize;
  header->fields.data = dataSize > 0 ? message + prefix : nullptr;
  std::memcpy(header->fields.body, message + kFixedPrefixSize, bodyLength);
  return prefix + dataSize;
}

uint64_t OriginId(const std::string& host) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : host) {
    hash = (hash ^ c) * 1099511628211ull;
  }
  return hash;
}

}  // namespace natsbridge
