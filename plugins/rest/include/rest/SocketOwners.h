// Who owns the sockets of a loopback TCP connection or port, from the kernel's socket
// diagnostics (NETLINK_SOCK_DIAG): the user ids the service's access checks and its logs need.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace Velmora::Rest {

// The user id of the process that holds the other end of a connection this process accepted:
// the kernel's record of the TCP socket whose source is `peer` and destination `local` (both
// AF_INET or AF_INET6). Nothing when the kernel does not say, or the peer's process has already
// closed its socket (the owner of such a socket is no longer known).
std::optional<uid_t> TcpPeerUid(const sockaddr_storage& local, const sockaddr_storage& peer);

// The user id of whoever listens on the TCP port (any address of the family); nothing when no
// socket listens there or the kernel does not say.
std::optional<uid_t> TcpListenerUid(int family, std::uint16_t port);

// "user <uid> (<name>)", or "user <uid>" when the name is unknown.
std::string DescribeUser(uid_t uid);

// True for the users that may drive the service: this process's own, and root.
bool IsTrustedPeerUser(uid_t uid);

}  // namespace Velmora::Rest
