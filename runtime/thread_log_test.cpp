#include "runtime/thread_log.h"

#include <gtest/gtest.h>
#include <wx/init.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

class Recorder : public wxLog {
 public:
  std::vector<std::string> Records() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_records;
  }

 protected:
  void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_records.push_back(std::to_string(level) + " " + msg.ToStdString());
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_records;
};

// A record logged on a secondary thread reaches the target before the thread's call returns,
// with no main-thread flush in between, and a percent sign stays as it is.
TEST(ThreadLog, ReachesTheTargetAtOnceFromEveryThread) {
  wxInitializer wx;
  auto* recorder = new Recorder;
  wxLog* previous = wxLog::SetActiveTarget(recorder);
  LogAnyThread(wxLOG_Warning, "main 100%s");
  std::thread([] { LogAnyThread(wxLOG_Error, "secondary %d"); }).join();
  std::vector<std::string> records = recorder->Records();
  wxLog::SetActiveTarget(previous);
  delete recorder;
  EXPECT_EQ(records, (std::vector<std::string>{"2 main 100%s", "1 secondary %d"}));
}

}  // namespace
