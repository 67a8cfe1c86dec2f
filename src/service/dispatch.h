// The methods a server serves, by full path: what the relay's handlers register and
// what a server (the libgrpc++ adapter today, the relay's own server later) looks up
// for every call.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "transport/call.h"

namespace service {

class Dispatch {
 public:
  struct Method {
    transport::Requests requests = transport::Requests::kOne;
    transport::Handler handler;
  };

  Dispatch() = default;
  Dispatch(Dispatch&&) = default;
  Dispatch& operator=(Dispatch&&) = default;
  Dispatch(const Dispatch&) = delete;
  Dispatch& operator=(const Dispatch&) = delete;

  // Serves `path` ("/package.Service/Method") with `handler`; a second Add of the same
  // path replaces the first.
  void Add(std::string path, transport::Requests requests, transport::Handler handler);

  // The method served under `path`; null when there is none. The entry stays valid
  // for the life of this Dispatch.
  const Method* Find(std::string_view path) const;

  // Every method, by path.
  const std::map<std::string, Method, std::less<>>& Methods() const { return methods_; }

 private:
  std::map<std::string, Method, std::less<>> methods_;
};

}  // namespace service
