/*
 * Sets zero linger through Winsock, which takes the option as const char*.
 */
#include "tools/socket_reset.h"

#include <winsock2.h>

void SetResetOnClose(qintptr descriptor) {
  const linger hard{1, 0};
  ::setsockopt(static_cast<SOCKET>(descriptor), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard),
               sizeof hard);
}
