// The relay's implementation of MessagingService, written against transport::Call.
// Handlers are thin: context check, conversion to core records, one core call. The
// streams write their messages from bytes the relay already holds, without a message
// object per write.
#pragma once

#include "service/dispatch.h"

namespace service {

// The messaging methods written against transport::Call, by full path.
Dispatch MessagingDispatch();

}  // namespace service
