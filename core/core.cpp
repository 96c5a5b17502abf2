#include "core/core.h"

std::atomic<Core*> g_callbackTarget{nullptr};

Core::Core(const wxFileName& executable) : m_executable(executable) {
  g_callbackTarget.store(this);
}

Core::~Core() {
  Core* self = this;
  g_callbackTarget.compare_exchange_strong(self, nullptr);
}

bool Core::Start() {
  m_wakeup = std::make_unique<pt::trigger>(true, false);
  m_plugins.clear();
  m_memoryLow = false;
  m_lowMemoryTime = 0;
  return true;
}

void Core::Stop() {
  m_plugins.clear();
  m_wakeup.reset();
}
