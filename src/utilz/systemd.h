// Telling systemd how the relay is doing, for a service of Type=notify (sd_notify(3)).
//
// Every function does nothing when the process was not started by systemd with a
// notification socket (NOTIFY_SOCKET unset or empty), as under a shell or in tests.
// A message that cannot be sent is logged, never fatal.
#pragma once

namespace utilz {

// READY=1: the relay listens and serves.
void NotifyReady();

// STOPPING=1: the relay has begun to shut down.
void NotifyStopping();

// When systemd asks for keep-alive pings (WatchdogSec=, seen through
// sd_watchdog_enabled), starts one thread that sends WATCHDOG=1 at once and then every
// half of the interval asked for. Nothing when no interval is asked for, or when the
// thread already runs.
void StartWatchdog();

// Stops the ping thread and joins it; nothing when it does not run.
void StopWatchdog();

}  // namespace utilz
