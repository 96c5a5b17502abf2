// The NATS headers of the bridge's JetStream messages. The message body is the same binary
// message as on core NATS; these headers carry what exactly-once, in-order delivery needs:
//
//   Tilo-Origin   <host>-<run>: the publishing host's token and 16 lower-case hex digits drawn
//                 afresh at every start of its bridge, so that no two runs share an origin
//   Tilo-Seq      decimal, from 1: counts the JetStream messages of that origin on that subject,
//                 in the order they were posted; a message published again keeps its number.
//                 Per subject, so that a receiver that takes only some of a sender's subjects
//                 sees no holes where the others' messages went
//   Nats-Msg-Id   <origin>:<n>: n counts every JetStream message of that origin (all subjects);
//                 the server keeps one copy of a message published twice within the stream's
//                 duplicate window, and a new run never reuses an ID
//
// A receiver posts, per origin and subject, only a sequence above the last one it posted: a
// lower one is a copy it already has (or one that would come out of order) and is dropped; one
// after a hole waits for the hole. Pure functions; any thread.
#pragma once

#include <nats/nats.h>

#include <cstdint>
#include <string>

namespace natsbridge {

constexpr const char kOriginHeader[] = "Tilo-Origin";
constexpr const char kSequenceHeader[] = "Tilo-Seq";

// The origin of a run of the bridge on `host`.
std::string JetStreamOrigin(const std::string& host, uint64_t runId);
// The Nats-Msg-Id of message `number` of `origin`.
std::string JetStreamMessageId(const std::string& origin, uint64_t number);
// The number of the message ID `msg` carries; false without a readable one.
bool GetJetStreamMessageNumber(natsMsg* msg, uint64_t* number);

// Sets the two headers on `msg`.
natsStatus SetJetStreamHeaders(natsMsg* msg, const std::string& origin, uint64_t sequence);
// Reads them from `msg`; false when either is missing or malformed.
bool GetJetStreamHeaders(natsMsg* msg, std::string* origin, uint64_t* sequence);

}  // namespace natsbridge
