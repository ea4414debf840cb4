// Tells a service manager how the server is doing, through its notification
// socket (NOTIFY_SOCKET). Without that variable every call does nothing.
#pragma once

// Start-up is complete: the "Server started" line has been written.
void notify_ready();
// The orderly shutdown has begun.
void notify_stopping();
