// The JSON records of a client's settings and a channel, as the stores keep them.
#pragma once

#include <string>
#include <string_view>

#include "bloc/store.h"
#include "utilz/error.h"

namespace store {

// The client's settings (not its ID, SUID or numbers).
std::string ClientRecord(const bloc::StoredClient& c);
// Fills the settings of `c` from `record`.
utilz::Error ParseClientRecord(std::string_view record, bloc::StoredClient* c);

// The channel's settings and members (not its ID or UUID).
std::string ChannelRecord(const bloc::StoredChannel& c);
utilz::Error ParseChannelRecord(std::string_view record, bloc::StoredChannel* c);

}  // namespace store
