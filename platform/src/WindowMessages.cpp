/*
 * Runs a thread's message loop on a GLib main context and carries registered messages between
 * processes. Posted tasks and messages enter one list, and an eventfd wakes the loop to run them
 * in order. Broadcasts go as datagrams to each listening socket in the session's message folder
 * and reach the handler directly, without passing through that list. Number and name must both
 * match a registration in the receiving process, so receivers call RegisterWindowMessage as well
 * as ListenForBroadcasts.
 */
#include "platform/WindowMessages.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "SessionFolder.h"
#include "platform/Text.h"

namespace Velmora::Platform {

namespace {

constexpr std::uint32_t kFirstRegistered = 0xC000;
constexpr std::uint32_t kRegisteredCount = 0x4000;
constexpr std::uint32_t kDatagramMagic = 0x564D5347;  // "VMSG"
constexpr std::size_t kMaxNameBytes = 1024;

// Folds ASCII letters only, so "Ping" and "PING" are one name while accented letters stay
// distinct.
std::u16string FoldCase(std::u16string_view name) {
  std::u16string folded(name);
  for (char16_t& c : folded) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return folded;
}

// Names this process registered, by number: a broadcast is accepted only for a name registered
// here, so two names that happen to share a number never reach each other's receivers.
std::mutex g_registryMutex;
std::map<std::uint32_t, std::set<std::u16string>>& Registry() {
  static auto* registry = new std::map<std::uint32_t, std::set<std::u16string>>();
  return *registry;
}

bool IsRegistered(std::uint32_t message, const std::u16string& folded) {
  std::lock_guard<std::mutex> lock(g_registryMutex);
  const auto found = Registry().find(message);
  return found != Registry().end() && found->second.count(folded) != 0;
}

std::u16string RegisteredName(std::uint32_t message) {
  std::lock_guard<std::mutex> lock(g_registryMutex);
  const auto found = Registry().find(message);
  return found == Registry().end() || found->second.empty() ? std::u16string() : *found->second.begin();
}

// Sent as raw memory. Both sides use sizeof, tail padding included, as the offset of the name, so
// sender and receiver must be built with the same layout.
struct DatagramHeader {
  std::uint32_t magic;
  std::uint32_t message;
  std::uint64_t wParam;
  std::int64_t lParam;
  std::uint32_t nameBytes;  // UTF-8 name follows
};

// An address for `name` inside the folder open as `folderFd`. A path too long for sun_path goes
// through /proc/self/fd, which names the same folder in a few bytes.
bool SocketAddress(const std::string& folder, int folderFd, const std::string& name, sockaddr_un& address) {
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  std::string path = folder + "/" + name;
  // This form is valid only while folderFd is open, so callers bind or send before they close it.
  // With descriptor 7 the path is "/proc/self/fd/7/1234-0.sock", however long the folder's own
  // path is.
  if (path.size() >= sizeof(address.sun_path)) path = "/proc/self/fd/" + std::to_string(folderFd) + "/" + name;
  if (path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool IsListenerName(const char* name) {
  const std::size_t length = std::strlen(name);
  // The length test leaves out a file called just ".sock".
  return length > 5 && std::strcmp(name + length - 5, ".sock") == 0;
}

}  // namespace

// The number depends only on the folded name, so processes agree on it without talking to each
// other. It lies between 0xC000 and 0xFFFF; 0 is returned for an empty name and so is never a
// registered message.
std::uint32_t RegisterWindowMessage(std::u16string_view name) {
  if (name.empty()) return 0;
  const std::u16string folded = FoldCase(name);
  std::uint32_t hash = 2166136261u;  // FNV-1a over the UTF-16 units
  for (const char16_t c : folded) {
    hash = (hash ^ static_cast<std::uint32_t>(c & 0xFF)) * 16777619u;
    hash = (hash ^ static_cast<std::uint32_t>(c >> 8)) * 16777619u;
  }
  const std::uint32_t message = kFirstRegistered + hash % kRegisteredCount;
  std::lock_guard<std::mutex> lock(g_registryMutex);
  Registry()[message].insert(folded);
  return message;
}

// Fails for a number this process hasn't registered, because the name has to travel along. True
// means that the folder was gone through, not that somebody received the message. A listening
// queue in this process is among the receivers.
bool BroadcastMessage(std::uint32_t message, std::uint64_t wParam, std::int64_t lParam) {
  const std::string name = ToUtf8(RegisteredName(message));
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  const std::string folder = Internal::SessionFolder("messages");
  if (folder.empty()) return false;

  std::vector<char> datagram(sizeof(DatagramHeader) + name.size());
  const DatagramHeader header{kDatagramMagic, message, wParam, lParam, static_cast<std::uint32_t>(name.size())};
  std::memcpy(datagram.data(), &header, sizeof(header));
  std::memcpy(datagram.data() + sizeof(header), name.data(), name.size());

  const int folderFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd < 0) return false;
  const int sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // closedir closes the descriptor it was given, so the listing gets a duplicate and folderFd
  // stays usable for the addresses and unlinkat.
  DIR* listing = sender >= 0 ? fdopendir(dup(folderFd)) : nullptr;
  if (listing == nullptr) {
    if (sender >= 0) close(sender);
    close(folderFd);
    return false;
  }
  while (const dirent* entry = readdir(listing)) {
    if (!IsListenerName(entry->d_name)) continue;
    sockaddr_un address{};
    if (!SocketAddress(folder, folderFd, entry->d_name, address)) continue;
    // MSG_DONTWAIT keeps one slow listener from holding up the sender and the listeners after it.
    const ssize_t sent = sendto(sender, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    // A socket nobody is bound to any more is what a listener that died left behind.
    if (sent < 0 && errno == ECONNREFUSED) unlinkat(folderFd, entry->d_name, 0);
    // A listener whose queue is full (EAGAIN) misses this message, as a hung window would.
  }
  closedir(listing);
  close(sender);
  close(folderFd);
  return true;
}

// ---------------------------------------------------------------------------------------------
// MessageQueue

struct MessageQueue::State {
  // Holds one or the other: an empty task means that the message is to be dispatched.
  struct Item {
    Task task;
    WindowMessage message;
  };
  struct SignalWatch {
    State* state;
    int signal;
  };

  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread::id owner;
  std::atomic<bool> quitRequested{false};

  std::mutex mutex;  // guards items and handler
  std::deque<Item> items;
  MessageHandler handler;

  int wakeFd = -1;
  GSource* wakeSource = nullptr;

  int listenFd = -1;
  std::string listenPath;
  GSource* listenSource = nullptr;

  std::function<void(int)> onStop;
  std::vector<GSource*> signalSources;
  std::vector<std::unique_ptr<SignalWatch>> signalWatches;

  // The handler is copied under the lock and called outside it, so it may post or replace itself
  // without a deadlock.
  void Dispatch(const WindowMessage& message) {
    MessageHandler current;
    {
      std::lock_guard<std::mutex> lock(mutex);
      current = handler;
    }
    if (current) current(message);
  }

  static gboolean OnWake(gint fd, GIOCondition, gpointer data) {
    auto* state = static_cast<State*>(data);
    std::uint64_t count = 0;
    // One read resets the eventfd to zero however many posts were counted. It comes before the
    // list is measured, so a post after the read wakes the loop again.
    while (read(fd, &count, sizeof(count)) < 0 && errno == EINTR) {
    }
    // Only what was posted before this round runs now: a task that posts again cannot starve
    // the rest of the loop.
    std::size_t pending;
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      pending = state->items.size();
    }
    for (; pending > 0; --pending) {
      Item item;
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->items.empty()) break;
        item = std::move(state->items.front());
        state->items.pop_front();
      }
      if (item.task) {
        item.task();
      } else {
        state->Dispatch(item.message);
      }
    }
    return G_SOURCE_CONTINUE;
  }

  static gboolean OnDatagram(gint fd, GIOCondition, gpointer data) {
    auto* state = static_cast<State*>(data);
    // Sized for the longest name BroadcastMessage sends. A longer datagram is cut by recv, its
    // nameBytes then no longer matches the received size, and it is dropped.
    std::vector<char> buffer(sizeof(DatagramHeader) + kMaxNameBytes);
    for (;;) {
      const ssize_t received = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (received < 0) {
        if (errno == EINTR) continue;
        break;
      }
      DatagramHeader header{};
      // Also covers an empty datagram, which recv reports as 0 and not as an error.
      if (static_cast<std::size_t>(received) < sizeof(header)) continue;
      std::memcpy(&header, buffer.data(), sizeof(header));
      if (header.magic != kDatagramMagic || header.nameBytes != received - sizeof(header)) continue;
      const std::u16string name = FoldCase(ToUtf16(std::string_view(buffer.data() + sizeof(header), header.nameBytes)));
      if (!IsRegistered(header.message, name)) continue;
      state->Dispatch(WindowMessage{header.message, header.wParam, header.lParam, {}});
    }
    return G_SOURCE_CONTINUE;
  }

  // GLib calls this from the main loop and not inside a signal handler, so onStop may lock and
  // allocate.
  static gboolean OnSignal(gpointer data) {
    auto* watch = static_cast<SignalWatch*>(data);
    if (watch->state->onStop) watch->state->onStop(watch->signal);
    return G_SOURCE_CONTINUE;
  }

  bool Enqueue(Item item) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Without a wake descriptor nothing would run the item, so the post is refused.
      if (wakeFd < 0) return false;
      items.push_back(std::move(item));
    }
    // Written after the item is in the list; the other way round, the loop could wake, find
    // nothing and sleep again.
    const std::uint64_t one = 1;
    while (write(wakeFd, &one, sizeof(one)) < 0 && errno == EINTR) {
    }
    return true;
  }
};

namespace {

// The caller receives a reference of its own beside the context's, and DestroySource gives it
// back. data is passed as a bare pointer, so the source has to be destroyed before what it points
// to.
GSource* AttachFdSource(GMainContext* context, int fd, GUnixFDSourceFunc callback, gpointer data) {
  GSource* source = g_unix_fd_source_new(fd, G_IO_IN);
  g_source_set_callback(source, G_SOURCE_FUNC(callback), data, nullptr);
  g_source_attach(source, context);
  return source;
}

void DestroySource(GSource*& source) {
  if (source == nullptr) return;
  g_source_destroy(source);
  g_source_unref(source);
  source = nullptr;
}

}  // namespace

MessageQueue::MessageQueue(GMainContext* context) : state_(std::make_unique<State>()) {
  state_->context = g_main_context_ref(context != nullptr ? context : g_main_context_default());
  state_->loop = g_main_loop_new(state_->context, FALSE);
  // The constructing thread counts as the queue's thread, so the queue should be built where Run
  // will be called. A null context selects GLib's default one.
  state_->owner = std::this_thread::get_id();
  state_->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state_->wakeFd >= 0) {
    state_->wakeSource = AttachFdSource(state_->context, state_->wakeFd, &State::OnWake, state_.get());
  }
}

MessageQueue::~MessageQueue() {
  // Sources go before the descriptors they poll and before State, which their callbacks reach
  // through bare pointers.
  for (GSource*& source : state_->signalSources) DestroySource(source);
  DestroySource(state_->listenSource);
  if (state_->listenFd >= 0) {
    close(state_->listenFd);
    unlink(state_->listenPath.c_str());
  }
  DestroySource(state_->wakeSource);
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->wakeFd >= 0) close(state_->wakeFd);
    state_->wakeFd = -1;
    state_->items.clear();
  }
  g_main_loop_unref(state_->loop);
  g_main_context_unref(state_->context);
}

GMainContext* MessageQueue::Context() const { return state_->context; }

bool MessageQueue::OnQueueThread() const { return std::this_thread::get_id() == state_->owner; }

void MessageQueue::SetMessageHandler(MessageHandler handler) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->handler = std::move(handler);
}

bool MessageQueue::Post(Task task) {
  // An empty task would look like a message item and reach the handler as a blank message.
  if (!task) return false;
  return state_->Enqueue(State::Item{std::move(task), {}});
}

bool MessageQueue::PostMessage(WindowMessage message) {
  return state_->Enqueue(State::Item{nullptr, std::move(message)});
}

// A second call on a queue that listens already changes nothing. The socket's name joins the
// process id and a counter, as in "1234-0.sock", so several queues of one process don't collide.
bool MessageQueue::ListenForBroadcasts() {
  if (state_->listenFd >= 0) return true;
  const std::string folder = Internal::SessionFolder("messages");
  if (folder.empty()) return false;
  static std::atomic<unsigned> counter{0};
  const std::string name = std::to_string(getpid()) + "-" + std::to_string(counter++) + ".sock";
  const int folderFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd < 0) return false;
  sockaddr_un address{};
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  bool bound = false;
  if (fd >= 0 && SocketAddress(folder, folderFd, name, address)) {
    // A file of that name is left by an earlier process with our id that died.
    unlinkat(folderFd, name.c_str(), 0);
    bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  }
  close(folderFd);
  if (!bound) {
    if (fd >= 0) close(fd);
    return false;
  }
  state_->listenFd = fd;
  // The destructor removes the file by this path, which unlike a socket address isn't bound by the
  // size of sun_path.
  state_->listenPath = folder + "/" + name;
  state_->listenSource = AttachFdSource(state_->context, fd, &State::OnDatagram, state_.get());
  return true;
}

bool MessageQueue::WatchStopSignals(std::function<void(int)> onStop) {
  state_->onStop = std::move(onStop);
  // The sources exist already and read onStop at each signal, so a repeated call only replaces the
  // callback.
  if (!state_->signalSources.empty()) return true;
  for (const int signal : {SIGTERM, SIGINT}) {
    // Allocated singly so that the address given to GLib stays the same when the vector of watches
    // grows.
    auto watch = std::make_unique<State::SignalWatch>(State::SignalWatch{state_.get(), signal});
    GSource* source = g_unix_signal_source_new(signal);
    if (source == nullptr) return false;
    g_source_set_callback(source, &State::OnSignal, watch.get(), nullptr);
    g_source_attach(source, state_->context);
    state_->signalSources.push_back(source);
    state_->signalWatches.push_back(std::move(watch));
  }
  return true;
}

void MessageQueue::Run() {
  g_main_loop_run(state_->loop);
  // When g_main_loop_quit ended the loop, the task posted by Quit may still be waiting. Clearing
  // the flag keeps it from ending the next Run.
  state_->quitRequested = false;
}

void MessageQueue::Quit() {
  // A quit asked before Run starts the loop would be lost by g_main_loop_quit alone: the posted
  // task ends the loop as soon as it runs.
  state_->quitRequested = true;
  g_main_loop_quit(state_->loop);
  State* state = state_.get();
  Post([state]() {
    // The exchange lets one request end the loop once: after two calls to Quit, the second task
    // finds false and does nothing.
    if (state->quitRequested.exchange(false)) g_main_loop_quit(state->loop);
  });
}

}  // namespace Velmora::Platform
