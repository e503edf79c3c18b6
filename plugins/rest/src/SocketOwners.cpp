#include "rest/SocketOwners.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <vector>

namespace Velmora::Rest {
namespace {

// The TCP states of the kernel (include/net/tcp_states.h).
constexpr unsigned kTcpListen = 10;
constexpr unsigned kAllStates = 0xFFFFFFFFu;

// One netlink socket per thread, opened on first use: a lookup per accepted connection costs a
// send and a receive, not a socket.
class DiagSocket {
 public:
  ~DiagSocket() {
    if (m_fd >= 0) ::close(m_fd);
  }
  int Get() {
    if (m_fd < 0) m_fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    return m_fd;
  }
  void Reset() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }

 private:
  int m_fd = -1;
};

thread_local DiagSocket t_diag;

void CopyAddress(const sockaddr_storage& from, __be16& port, __be32 (&address)[4]) {
  if (from.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(from);
    port = v4.sin_port;
    std::memcpy(address, &v4.sin_addr, sizeof v4.sin_addr);
  } else {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(from);
    port = v6.sin6_port;
    std::memcpy(address, &v6.sin6_addr, sizeof v6.sin6_addr);
  }
}

// Sends the request and hands every answered socket to `visit`; false when the kernel could not
// be asked or answered an error (a lookup that found nothing answers one).
bool Query(const inet_diag_req_v2& request, bool dump, const std::function<void(const inet_diag_msg&)>& visit) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
  message.body = request;
  const int fd = t_diag.Get();
  if (fd < 0) return false;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) != sizeof message) {
    t_diag.Reset();
    return false;
  }
  alignas(nlmsghdr) char buffer[16384];
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) {
      t_diag.Reset();
      return false;
    }
    int length = static_cast<int>(got);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, length); header = NLMSG_NEXT(header, length)) {
      if (header->nlmsg_type == NLMSG_DONE) return true;
      if (header->nlmsg_type == NLMSG_ERROR) return false;
      if (header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) visit(*reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(header)));
      if (!dump) return true;
    }
  }
}

}  // namespace

std::optional<uid_t> TcpPeerUid(const sockaddr_storage& local, const sockaddr_storage& peer) {
  if (local.ss_family != peer.ss_family || (local.ss_family != AF_INET && local.ss_family != AF_INET6)) return std::nullopt;
  inet_diag_req_v2 request{};
  request.sdiag_family = static_cast<__u8>(peer.ss_family);
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_states = kAllStates;
  // The peer's own socket: it sends from its address to ours.
  CopyAddress(peer, request.id.idiag_sport, request.id.idiag_src);
  CopyAddress(local, request.id.idiag_dport, request.id.idiag_dst);
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  std::optional<uid_t> uid;
  // A socket its process has closed has no owner any more (the kernel reports such sockets as
  // root's): only a socket still open in a process counts.
  Query(request, false, [&uid](const inet_diag_msg& answer) {
    if (answer.idiag_inode != 0) uid = answer.idiag_uid;
  });
  return uid;
}

std::optional<uid_t> TcpListenerUid(int family, std::uint16_t port) {
  if (family != AF_INET && family != AF_INET6) return std::nullopt;
  inet_diag_req_v2 request{};
  request.sdiag_family = static_cast<__u8>(family);
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_states = 1u << kTcpListen;
  std::optional<uid_t> uid;
  Query(request, true, [&uid, port](const inet_diag_msg& answer) {
    if (!uid && ntohs(answer.id.idiag_sport) == port) uid = answer.idiag_uid;
  });
  return uid;
}

std::string DescribeUser(uid_t uid) {
  std::string text = "user " + std::to_string(uid);
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr && found->pw_name != nullptr) {
    text += std::string(" (") + found->pw_name + ")";
  }
  return text;
}

bool IsTrustedPeerUser(uid_t uid) { return uid == ::geteuid() || uid == 0; }

}  // namespace Velmora::Rest
