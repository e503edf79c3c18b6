// Window messages between threads and processes, in place of RegisterWindowMessageW, PostMessageW
// (also to HWND_BROADCAST) and the main thread's message loop.
//
// - A registered message number is a fixed function of the name (compared without case, as
//   Windows does): every process and every boot gets the same number, in 0xC000..0xFFFF.
// - A broadcast reaches every MessageQueue that listens for broadcasts in a process of the same
//   user and the same login session (this process included): each such queue binds a datagram
//   socket in <run folder>/messages/<session>, a folder only its user can enter.
// - MessageQueue is the program's queue on one GLib main context (the default one unless given):
//   any thread posts tasks or messages (and may Quit), the thread running the context's loop
//   (gtk_main or Run) runs them one by one in posting order. Everything else is set up on the
//   queue's own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

typedef struct _GMainContext GMainContext;

namespace Velmora::Platform {

// The number for `name`, or 0 for an empty name. Registering is also what lets this process's
// queues accept broadcasts of that name.
std::uint32_t RegisterWindowMessage(std::u16string_view name);

// PostMessage(HWND_BROADCAST, ...): sends a registered message to every listening queue of this
// user and session. Answers false when the message was never registered in this process or the
// message folder cannot be used; no listener at all is no failure.
bool BroadcastMessage(std::uint32_t message, std::uint64_t wParam = 0, std::int64_t lParam = 0);

struct WindowMessage {
  std::uint32_t message = 0;
  std::uint64_t wParam = 0;
  std::int64_t lParam = 0;
  // A text the message carries, owned by the message (in place of a pointer in lParam).
  std::string text;
};

class MessageQueue {
 public:
  using Task = std::function<void()>;
  using MessageHandler = std::function<void(const WindowMessage&)>;

  // The queue belongs to the thread that creates it (the program's main thread).
  explicit MessageQueue(GMainContext* context = nullptr);
  ~MessageQueue();  // on the queue's thread; tasks not run yet are dropped
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  GMainContext* Context() const;
  bool OnQueueThread() const;

  // The window procedure: every posted or received message goes to it, on the queue's thread.
  void SetMessageHandler(MessageHandler handler);

  // From any thread. False when the queue could not be set up.
  bool Post(Task task);
  bool PostMessage(WindowMessage message);

  // Starts receiving broadcasts (of names this process registered). Idempotent.
  bool ListenForBroadcasts();

  // SIGTERM and SIGINT, the normal request to stop on Linux (logout, shutdown, a service manager),
  // reach `onStop` with the signal number on the queue's thread instead of ending the process.
  bool WatchStopSignals(std::function<void(int)> onStop);

  // Runs the context's loop on the calling thread until Quit (for programs that do not run
  // gtk_main). Quit may be called from any thread, also before Run.
  void Run();
  void Quit();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace Velmora::Platform
