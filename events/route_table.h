// The routes the Router walks: the plug-ins of the plug-in table in table order, as the table
// publishes them. A publication never moves or changes what a reader may be walking: each one is
// a new list, and every list published stays until Clear, so a thread that took a list walks it
// whole whatever is published meanwhile. So any thread may walk the routes of the plug-ins
// already loaded while the next ones load.
//
// Threads: Publish and Clear on the thread that loads and unloads the plug-ins; Current
// from any thread. The routes named must outlive every list that names them (until Clear).
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "events/plugin_route.h"

class RouteTable {
 public:
  using List = std::vector<PluginRoute*>;

  RouteTable() = default;
  RouteTable(const RouteTable&) = delete;
  RouteTable& operator=(const RouteTable&) = delete;

  // The routes published now, in table order; none before the first publication and after Clear.
  // The list stays valid until Clear. Any thread.
  const List& Current() const {
    const List* list = m_current.load(std::memory_order_acquire);
    return list != nullptr ? *list : m_none;
  }

  // Publishes `routes` as the table now stands.
  void Publish(List routes);
  // Forgets every list. REQUIRES: no thread walks one any more.
  void Clear();

 private:
  const List m_none{};
  std::atomic<const List*> m_current{nullptr};
  // Every list published since the last Clear. The loading thread's.
  std::vector<std::unique_ptr<List>> m_lists;
};
