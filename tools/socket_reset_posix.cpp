/*
 * Sets zero linger through the POSIX call; its result is dropped.
 */
#include "tools/socket_reset.h"

#include <sys/socket.h>

void SetResetOnClose(qintptr descriptor) {
  const linger hard{1, 0};
  ::setsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}
