/*
 * Publishes each route list as a new list kept until Clear, so a list a reader took stays valid.
 */
#include "events/route_table.h"

void RouteTable::Publish(List routes) {
  m_lists.push_back(std::make_unique<List>(std::move(routes)));
  m_current.store(m_lists.back().get(), std::memory_order_release);
}

void RouteTable::Clear() {
  // Unpublished before the lists are destroyed, so a later Current returns the empty list, never a
  // freed one.
  m_current.store(nullptr, std::memory_order_release);
  m_lists.clear();
}
