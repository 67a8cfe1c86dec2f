/*
 * Keeps each served method's request kind and handler in a map keyed by full path, where servers
 * look them up per call.
 */
#include "service/dispatch.h"

#include <utility>

namespace service {

void Dispatch::Add(std::string path, transport::Requests requests, transport::Handler handler) {
  methods_.insert_or_assign(std::move(path), Method{requests, std::move(handler)});
}

const Dispatch::Method* Dispatch::Find(std::string_view path) const {
  // The map's std::less<> comparator lets a string_view key be found without building a
  // std::string.
  auto it = methods_.find(path);
  return it == methods_.end() ? nullptr : &it->second;
}

}  // namespace service
