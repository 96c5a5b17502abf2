/*
 * Sets up the bridge's JetStream side through the NATS C client. EnsureStream looks the stream up,
 * then either brings its configuration to the settings (UpdateStream) or creates it
 * (CreateStream). Bind finds the stream that holds a consumer's subject, lets Judge decide whether
 * the durable consumer must be made (anew) and from where, calls Create when it must, then
 * subscribes with manual acknowledgement. CheckBound later tests whether a bound consumer still
 * exists. Retried failures go through LogOnce, which remembers the last line per target
 * (m_lastStreamError or a consumer's lastError), so a repeating failure is written once.
 */
#include "plugins/nats-bridge/jetstream_link.h"

#include <tiloserver/tilo_plugin.h>

#include <vector>

namespace natsbridge {
namespace {

// How long a JetStream API request (stream and consumer set-up) waits for the server.
constexpr int64_t kApiWaitMs = 2000;

std::string Status(natsStatus status) {
  return natsStatus_GetText(status);
}

// Used to compare subject lists as text, so the same subjects in another order count as a
// difference and lead to an update.
std::string Joined(const char* const* items, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += (i == 0 ? "" : ", ") + std::string(items[i]);
  }
  return text;
}

}  // namespace

JetStreamLink::JetStreamLink(const Settings& settings, LogFunc log)
    : m_settings(settings), m_log(std::move(log)) {}

// The "ready" lines also go through here with the same `last`, so a later failure is written again
// and a repeated ready is not.
void JetStreamLink::LogOnce(int level, std::string* last, const std::string& line) {
  if (*last != line) {
    *last = line;
    m_log(level, line);
  }
}

bool JetStreamLink::EnsureStream(jsCtx* js, bool* madeAnew) {
  *madeAnew = false;
  // Without JetStream subjects there is nothing to make, and `madeAnew` stays false.
  if (m_settings.jetStreamSubjects.empty()) {
    return true;
  }
  const std::string& name = m_settings.jetStreamStream;
  jsStreamInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_GetStreamInfo(&info, js, name.c_str(), nullptr, &code);
  if (s == NATS_OK) {
    // UpdateStream changes the fetched config in place; the info is destroyed only after it
    // returns.
    bool ready = UpdateStream(js, info);
    jsStreamInfo_Destroy(info);
    return ready;
  }
  // Either not-found signal leads to creation. Any other failure, such as no JetStream on the
  // server, is logged and returns false.
  if (s != NATS_NOT_FOUND && code != JSStreamNotFoundErr) {
    LogOnce(TILO_LOG_ERROR, &m_lastStreamError,
            "JetStream is not available: " + Status(s) + " " + nats_GetLastError(nullptr) +
                "; JetStream events wait, core NATS events go on");
    return false;
  }
  *madeAnew = CreateStream(js);
  return *madeAnew;
}

// The stream is there: its subjects and limits become what the settings say.
bool JetStreamLink::UpdateStream(jsCtx* js, jsStreamInfo* info) {
  const std::string& name = m_settings.jetStreamStream;
  std::vector<const char*> subjects;
  for (const std::string& subject : m_settings.jetStreamSubjects) {
    subjects.push_back(subject.c_str());
  }
  // Seconds become nanoseconds, so 3600 s gives 3600000000000 ns and 0 stays 0.
  int64_t maxAge = m_settings.jetStreamMaxAgeSeconds * 1000000000ll;
  jsDiscardPolicy discard = m_settings.jetStreamDiscardNew ? js_DiscardNew : js_DiscardOld;
  jsStreamConfig* config = info->Config;
  std::string had = Joined(config->Subjects, config->SubjectsLen);
  std::string want = Joined(subjects.data(), static_cast<int>(subjects.size()));
  std::string differs;
  auto add = [&differs](const std::string& what) {
    differs += (differs.empty() ? "" : "; ") + what;
  };
  if (had != want) {
    add("subjects " + had + " -> " + want);
  }
  if (config->MaxBytes != m_settings.jetStreamMaxBytes) {
    add("max_bytes " + std::to_string(config->MaxBytes) + " -> " +
        std::to_string(m_settings.jetStreamMaxBytes));
  }
  if (config->MaxAge != maxAge) {
    add("max_age " + std::to_string(config->MaxAge / 1000000000ll) + " s -> " +
        std::to_string(m_settings.jetStreamMaxAgeSeconds) + " s");
  }
  if (config->Discard != discard) {
    add(std::string("discard -> ") + (m_settings.jetStreamDiscardNew ? "new" : "old"));
  }
  // When nothing differs, no update request is sent.
  if (differs.empty()) {
    LogOnce(TILO_LOG_INFO, &m_lastStreamError, "JetStream stream " + name + " ready");
    return true;
  }
  // The fetched config is reused for the update, so fields the settings do not cover (name,
  // storage, replicas, duplicate window) keep the stream's own values. Only the subject pointers
  // are swapped in from `subjects`.
  const char** hadSubjects = config->Subjects;
  int hadSubjectsLen = config->SubjectsLen;
  config->Subjects = subjects.data();
  config->SubjectsLen = static_cast<int>(subjects.size());
  config->MaxBytes = m_settings.jetStreamMaxBytes;
  config->MaxAge = maxAge;
  config->Discard = discard;
  // The duplicate window may not outlast max_age. For example, a 60 s max_age with a 120 s window
  // cuts the window to 60 s.
  if (maxAge > 0 && config->Duplicates > maxAge) {
    config->Duplicates = maxAge;
  }
  jsStreamInfo* updated = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_UpdateStream(&updated, js, config, nullptr, &code);
  jsStreamInfo_Destroy(updated);
  config->Subjects = hadSubjects;  // the info frees its own, not ours
  config->SubjectsLen = hadSubjectsLen;
  if (s != NATS_OK) {
    LogOnce(TILO_LOG_ERROR, &m_lastStreamError,
            "JetStream stream " + name + " differs from the settings (" + differs +
                ") and cannot be updated: " + Status(s) + " " + nats_GetLastError(nullptr) +
                " (code " + std::to_string(code) + "); its events wait");
    return false;
  }
  // Every update that succeeds is logged as a warning; the LogOnce call after it then records the
  // ready line.
  m_log(TILO_LOG_WARNING, "JetStream stream " + name + " updated to the settings: " + differs);
  LogOnce(TILO_LOG_INFO, &m_lastStreamError, "JetStream stream " + name + " ready");
  return true;
}

bool JetStreamLink::CreateStream(jsCtx* js) {
  const std::string& name = m_settings.jetStreamStream;
  std::vector<const char*> subjects;
  for (const std::string& subject : m_settings.jetStreamSubjects) {
    subjects.push_back(subject.c_str());
  }
  int64_t maxAge = m_settings.jetStreamMaxAgeSeconds * 1000000000ll;
  jsStreamConfig config;
  jsStreamConfig_Init(&config);
  config.Name = name.c_str();
  config.Subjects = subjects.data();
  config.SubjectsLen = static_cast<int>(subjects.size());
  // Every stream created here uses file storage and the replica count from the settings.
  config.Storage = js_FileStorage;
  config.Replicas = m_settings.jetStreamReplicas;
  config.MaxBytes = m_settings.jetStreamMaxBytes;
  config.MaxAge = maxAge;
  config.Discard = m_settings.jetStreamDiscardNew ? js_DiscardNew : js_DiscardOld;
  // The server's duplicate window (2 minutes) may not be longer than the stream keeps messages.
  if (maxAge > 0 && maxAge < 120 * 1000000000ll) {
    config.Duplicates = maxAge;
  }
  jsStreamInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_AddStream(&info, js, &config, nullptr, &code);
  jsStreamInfo_Destroy(info);
  // JSStreamNameExistErr counts as success: the stream is there, made by someone else in between.
  if (s != NATS_OK && code != JSStreamNameExistErr) {
    LogOnce(TILO_LOG_ERROR, &m_lastStreamError,
            "cannot create the JetStream stream " + name + ": " + Status(s) + " " +
                nats_GetLastError(nullptr) + " (code " + std::to_string(code) + ")");
    return false;
  }
  // The last line is cleared first, so a creation always logs "ready" even when that was the last
  // line written.
  m_lastStreamError.clear();
  LogOnce(TILO_LOG_INFO, &m_lastStreamError, "JetStream stream " + name + " ready");
  return true;
}

std::string JetStreamLink::StreamOf(natsConnection* connection, const std::string& subject,
                                    std::string* error) {
  // Asks the stream-names API for the streams whose subjects cover `subject`.
  std::string request = "{\"subject\":\"" + subject + "\"}";
  natsMsg* reply = nullptr;
  natsStatus s = natsConnection_RequestString(&reply, connection, "$JS.API.STREAM.NAMES",
                                              request.c_str(), kApiWaitMs);
  if (s != NATS_OK) {
    *error = "looking up its stream: " + Status(s);
    return "";
  }
  std::string text(natsMsg_GetData(reply), static_cast<size_t>(natsMsg_GetDataLength(reply)));
  natsMsg_Destroy(reply);
  // The reply is read by text search and not as JSON. The first name in "streams" wins, so
  // {"streams":["EVENTS"]} gives "EVENTS". A reply without that key, error replies included,
  // counts as no stream yet.
  const std::string key = "\"streams\":[\"";
  size_t begin = text.find(key);
  if (begin == std::string::npos) {
    *error = "no stream holds it yet";
    return "";
  }
  begin += key.size();
  size_t end = text.find('"', begin);
  return end == std::string::npos ? "" : text.substr(begin, end - begin);
}

bool JetStreamLink::Judge(jsCtx* js, Consumer* consumer, const std::string& stream, bool* create,
                          uint64_t* startAfter) {
  const InSubject& in = consumer->in;
  jsConsumerInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  // The consumer is looked up by its durable name.
  natsStatus s = js_GetConsumerInfo(&info, js, stream.c_str(), in.durable.c_str(), nullptr, &code);
  *create = s != NATS_OK;
  *startAfter = 0;
  if (s != NATS_OK) {
    if (code != JSConsumerNotFoundErr && s != NATS_NOT_FOUND) {
      LogOnce(
          TILO_LOG_ERROR, &consumer->lastError,
          "JetStream consumer " + in.durable + ": " + Status(s) + " " + nats_GetLastError(nullptr));
      return false;
    }
    return true;
  }
  // A null filter is read as "" so it can be compared with the settings' subject.
  const char* filter = info->Config->FilterSubject != nullptr ? info->Config->FilterSubject : "";
  bool usable = true;
  // When the subject changed, the consumer is deleted and made anew. `startAfter` stays 0, so
  // delivery starts from the stream's first message.
  if (in.subject != filter) {
    m_log(TILO_LOG_WARNING, "JetStream consumer " + in.durable + " followed " + filter +
                                ", the settings say " + in.subject +
                                ": it is made anew, from the stream's first message");
    js_DeleteConsumer(js, stream.c_str(), in.durable.c_str(), nullptr, nullptr);
    *create = true;
  } else if (!info->PushBound && info->NumAckPending > 0) {
    // An earlier run ended without acknowledging or handing back what it was sent (it was
    // killed, say): the broker would send those again only after their acknowledgement wait,
    // behind newer ones. Made anew from the first unacknowledged message, they come first,
    // in order.
    *startAfter = info->AckFloor.Stream;
    m_log(TILO_LOG_WARNING,
          "JetStream consumer " + in.durable + " has " + std::to_string(info->NumAckPending) +
              " messages an earlier run did not acknowledge: it is made anew from stream "
              "sequence " +
              std::to_string(*startAfter + 1));
    js_DeleteConsumer(js, stream.c_str(), in.durable.c_str(), nullptr, nullptr);
    *create = true;
  } else if (info->PushBound) {
    // The in-use mark is cleared only by a successful Bind.
    consumer->inUse = true;
    LogOnce(TILO_LOG_ERROR, &consumer->lastError,
            "JetStream consumer " + in.durable + " on stream " + stream +
                " is in use by another subscriber (another service with the same host or "
                "in.N.durable?): not subscribing until it is free");
    usable = false;
  }
  // The info is destroyed on every path that got one, after the fields it holds were read.
  jsConsumerInfo_Destroy(info);
  return usable;
}

bool JetStreamLink::Create(jsCtx* js, Consumer* consumer, const std::string& stream,
                           uint64_t startAfter) {
  const InSubject& in = consumer->in;
  // An inbox as the deliver subject makes this a push consumer. The inbox is destroyed after
  // js_AddConsumer, once the server has the subject.
  natsInbox* inbox = nullptr;
  natsInbox_Create(&inbox);
  jsConsumerConfig config;
  jsConsumerConfig_Init(&config);
  config.Durable = in.durable.c_str();
  config.DeliverSubject = inbox;
  config.FilterSubject = in.subject.c_str();
  config.AckPolicy = js_AckExplicit;
  // With `startAfter` at 41, delivery starts at stream sequence 42; with 0, it takes everything.
  config.DeliverPolicy = startAfter > 0 ? js_DeliverByStartSequence : js_DeliverAll;
  config.OptStartSeq = startAfter > 0 ? startAfter + 1 : 0;
  // The client's pending limits are lifted later, so this ceiling alone bounds what waits
  // unacknowledged.
  config.MaxAckPending = kMaxAckPending;
  config.AckWait = kAckWaitNs;
  jsConsumerInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_AddConsumer(&info, js, stream.c_str(), &config, nullptr, &code);
  natsInbox_Destroy(inbox);
  jsConsumerInfo_Destroy(info);
  if (s != NATS_OK) {
    LogOnce(TILO_LOG_ERROR, &consumer->lastError,
            "cannot create the JetStream consumer " + in.durable + ": " + Status(s) + " " +
                nats_GetLastError(nullptr) + " (code " + std::to_string(code) + ")");
    return false;
  }
  return true;
}

bool JetStreamLink::Bind(natsConnection* connection, jsCtx* js, Consumer* consumer,
                         natsMsgHandler onMessage, void* closure,
                         const std::function<void()>& forget) {
  const InSubject& in = consumer->in;
  std::string error;
  // With no stream yet, the reason is logged once at info level and nothing else is done.
  std::string stream = StreamOf(connection, in.subject, &error);
  if (stream.empty()) {
    LogOnce(TILO_LOG_INFO, &consumer->lastError,
            "JetStream consumer " + in.durable + " on " + in.subject + " waits: " + error);
    return false;
  }
  bool create = false;
  uint64_t startAfter = 0;  // a consumer made anew: the stream sequence it starts after
  if (!Judge(js, consumer, stream, &create, &startAfter)) {
    return false;
  }
  // A stream made anew (a broker that lost its state) counts its sequences afresh; the same
  // stream (a consumer lost for a moment in a cluster's election) keeps them, and what it sends
  // again is dropped as already posted.
  int64_t streamCreated = 0;
  // If the lookup fails, `streamCreated` stays 0, and that 0 is both compared and stored below.
  jsStreamInfo* streamInfo = nullptr;
  if (js_GetStreamInfo(&streamInfo, js, stream.c_str(), nullptr, nullptr) == NATS_OK) {
    streamCreated = streamInfo->Created;
  }
  jsStreamInfo_Destroy(streamInfo);
  if (create) {
    // This compares the creation time with the one remembered at the last bind. On a first bind
    // the remembered value is 0, so a stream that could be looked up makes `forget` run.
    if (streamCreated != consumer->streamCreated) {
      forget();
    }
    if (!Create(js, consumer, stream, startAfter)) {
      return false;
    }
  }
  jsSubOptions options;
  jsSubOptions_Init(&options);
  // Naming the stream and the durable binds the subscription to the consumer made here. The
  // handler acknowledges each message itself (ManualAck).
  options.Stream = stream.c_str();
  options.Consumer = in.durable.c_str();
  options.ManualAck = true;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_Subscribe(&consumer->sub, js, in.subject.c_str(), onMessage, closure, nullptr,
                              &options, &code);
  if (s != NATS_OK) {
    // `sub` is kept null on failure, so a later Bind starts clean.
    consumer->sub = nullptr;
    LogOnce(
        TILO_LOG_ERROR, &consumer->lastError,
        "JetStream consumer " + in.durable + ": " + Status(s) + " " + nats_GetLastError(nullptr));
    return false;
  }
  // The consumer bounds what is unacknowledged; the client must drop none of it.
  natsSubscription_SetPendingLimits(consumer->sub, -1, -1);
  // Success clears the failure memory so the next failure logs again. The stream and its creation
  // time are kept for CheckBound and for the next bind's comparison.
  consumer->lastError.clear();
  consumer->inUse = false;
  consumer->stream = stream;
  consumer->streamCreated = streamCreated;
  m_log(TILO_LOG_INFO, "JetStream consumer " + in.durable + " on " + in.subject + " ready");
  return true;
}

JetStreamLink::Check JetStreamLink::CheckBound(jsCtx* js, Consumer* consumer) {
  jsConsumerInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_GetConsumerInfo(&info, js, consumer->stream.c_str(),
                                    consumer->in.durable.c_str(), nullptr, &code);
  jsConsumerInfo_Destroy(info);
  // A missing consumer or a missing stream both mean the consumer is gone.
  bool gone = s == NATS_NOT_FOUND || code == JSConsumerNotFoundErr || code == JSStreamNotFoundErr;
  // An OK lookup with an invalid local subscription is also treated as gone, so it is rebuilt.
  if (gone || (s == NATS_OK && !natsSubscription_IsValid(consumer->sub))) {
    m_log(TILO_LOG_WARNING, "JetStream consumer " + consumer->in.durable +
                                " is gone from the broker: it is made again");
    // The subscription is destroyed and nulled so Bind can set it again.
    natsSubscription_Destroy(consumer->sub);
    consumer->sub = nullptr;
    return Check::kGone;
  }
  // Any other failure leaves the subscription as it is and reports kUnknown.
  return s == NATS_OK ? Check::kBound : Check::kUnknown;
}

}  // namespace natsbridge
