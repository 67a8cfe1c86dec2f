/*
 * Each Error shares one immutable Rep, and wrapping makes a new Rep pointing at the cause's, so Is
 * compares Rep addresses, not text.
 */
#include "utilz/error.h"

namespace utilz {

Error Error::New(std::string message) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), nullptr}));
}

Error Error::Wrap(std::string_view context, const Error& cause) {
  if (!cause) return Error();
  std::string msg;
  msg.reserve(context.size() + 2 + cause.message().size());
  msg.append(context).append(": ").append(cause.message());
  return Error(std::make_shared<const Rep>(Rep{std::move(msg), cause.rep_}));
}

const std::string& Error::message() const {
  static const std::string kEmpty;
  return rep_ ? rep_->message : kEmpty;
}

Error Error::cause() const { return rep_ ? Error(rep_->cause) : Error(); }

bool Error::Is(const Error& target) const {
  // An empty target matches only an empty error. Otherwise the chain is walked: Wrap("upload",
  // ErrFixed) matches ErrFixed at its cause.
  if (!target.rep_) return !rep_;
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r == target.rep_.get()) return true;
  }
  return false;
}

}  // namespace utilz
