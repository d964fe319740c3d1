#pragma once

/* What passes between Kestro and its port helper, kestro-bind (C and C++).
 *
 * Kestro starts the helper with no arguments, an empty environment and one
 * end of an AF_UNIX SOCK_SEQPACKET socket pair at descriptor
 * KESTRO_BIND_CHANNEL_FD. The helper sends exactly one message on it:
 *
 *   bytes 0..3   int32_t, host byte order: 0 when a UDP socket bound to
 *                0.0.0.0 port KESTRO_BIND_PORT comes with the message (one
 *                descriptor, SCM_RIGHTS), else the errno of the failed
 *                socket or bind call (no descriptor)
 *
 * and exits. */

#define KESTRO_BIND_CHANNEL_FD 3
#define KESTRO_BIND_PORT 260
#define KESTRO_BIND_MESSAGE_SIZE 4
