// A session's references: the session's own, and one for each connection that keeps it open.
// Every reference is taken and given back here, so the count has one bound.

#include <cstdint>

#include "runtime/encap.hpp"
#include "runtime/sockets.hpp"

bool eips_session_addRef(EncapSession* session) {
  // A count that wrapped would close the session under its connections.
  if (session == nullptr || session->refCount == UINT16_MAX) {
    return false;
  }
  ++session->refCount;
  return true;
}

void eips_session_release(EncapSession* session) {
  if (session == nullptr || session->handle == 0) {
    return;
  }
  if (session->refCount > 0) {
    --session->refCount;
  }
  if (session->refCount == 0) {
    // After the reply of the request that dropped the reference, if there is one.
    local_closeAfterPass(session->fd);
  }
}
