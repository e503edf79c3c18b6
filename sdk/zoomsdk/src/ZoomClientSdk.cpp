/*
 * Keeps a journal of the calls made to the kit, answers them with results set beforehand, and
 * delivers audio events to the registered callback. The exported functions and the control
 * functions share the single Kit object. An event goes from Deliver through a queue to the event
 * thread, which runs the callback and hands its result back to the waiting caller. ControlServer
 * turns text commands from a socket into calls of the same control functions, on a thread of its
 * own.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "zoomsdk/ZoomSdkControl.h"

namespace {

// The kernel's id of the thread, which unlike std::thread::id means the same outside this process.
std::uint32_t ThreadId() { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

// UTF-16 to UTF-8 for the journal (unpaired surrogates as U+FFFD).
std::string Narrow(const char16_t* text) {
  // A null pointer and the text "null" look the same in the journal.
  if (text == nullptr) return "null";
  std::string out;
  for (const char16_t* at = text; *at != 0; ++at) {
    std::uint32_t code = *at;
    // Looking at at[1] stays within the text, since *at is not the terminator. The pair D83D DE00
    // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written below as F0 9F 98 80; the extra step
    // skips the second half.
    if (code >= 0xD800 && code <= 0xDBFF && at[1] >= 0xDC00 && at[1] <= 0xDFFF) {
      code = 0x10000 + ((code - 0xD800) << 10) + (at[1] - 0xDC00);
      ++at;
    } else if (code >= 0xD800 && code <= 0xDFFF) {
      code = 0xFFFD;
    }
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      // Three bytes carry 4, 6 and 6 bits: U+20AC becomes E2 82 AC, and the replacement U+FFFD
      // becomes EF BF BD.
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  return out;
}

// The kit's state. Callbacks run under `callbackLock`, which SetAudioCallBack takes as well: once
// it has returned, the callback it replaced is not running and never runs again.
class Kit {
 public:
  static Kit& Instance() {
    static Kit kit;
    return kit;
  }

  // Takes m_lock itself, so a caller must not hold it. The file is opened and closed for each
  // line, under the lock, so lines from several threads keep the journal's order. Pass fromCaller
  // as false on the event thread, or its id would join those of the kit's callers.
  void Note(const std::string& line, bool fromCaller = true) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_journal.push_back(line);
    if (fromCaller) m_threads.insert(ThreadId());
    if (const char* path = std::getenv("VLM_ZOOMSDK_JOURNAL"); path != nullptr && *path != '\0') {
      std::ofstream(path, std::ios::app) << line << "\n";
    }
    m_changed.notify_all();
  }

  // Guards the settings, the journal and the thread ids, but not m_callback. It may be taken while
  // m_callbackLock is held, as Invoke does through Note; taking the two the other way round could
  // deadlock.
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::uint64_t m_features = kZoomFeatureAudio;
  int m_setCallbackResult = 0;
  int m_registerResult = 1;
  int m_deviceResult = 1;
  std::vector<std::string> m_journal;
  std::set<std::uint32_t> m_threads;
  bool m_follow = false;

  // Guards m_callback and stays held while the callback runs, so the callback must not call
  // anything that takes it, such as SetAudioCallBack or HasCallback.
  std::mutex m_callbackLock;
  ZoomAudioCallback m_callback = nullptr;

  // The kit's own thread: delivers the events the control asks for, one at a time.
  int Deliver(int code) {
    // The future is taken before the task moves into the queue. The caller then blocks until the
    // callback has returned, so Deliver must not be called on the event thread, which would wait
    // for itself.
    std::packaged_task<int()> task([this, code] { return Invoke(code); });
    std::future<int> result = task.get_future();
    {
      std::lock_guard<std::mutex> guard(m_eventLock);
      // The thread starts with the first event; the check is made under m_eventLock, so two first
      // callers cannot both start it.
      if (!m_eventThread.joinable()) m_eventThread = std::thread([this] { EventLoop(); });
      m_events.push_back(std::move(task));
    }
    m_eventChanged.notify_one();
    return result.get();
  }

  ~Kit() {
    {
      // The flag is set under the lock so that the event thread cannot miss it between testing its
      // condition and going to sleep.
      std::lock_guard<std::mutex> guard(m_eventLock);
      m_stopping = true;
    }
    m_eventChanged.notify_one();
    if (m_eventThread.joinable()) m_eventThread.join();
  }

 private:
  int Invoke(int code) {
    std::lock_guard<std::mutex> guard(m_callbackLock);
    if (m_callback == nullptr) {
      Note("AudioEvent " + std::to_string(code) + " dropped", false);
      return -1;
    }
    // The code lands in the third field, at byte 8, where the callback looks for it.
    ZoomSdkEvent event{1, static_cast<std::int32_t>(sizeof(ZoomSdkEvent)), code, 0};
    const int result = m_callback(&event);
    Note("AudioEvent " + std::to_string(code) + " result=" + std::to_string(result), false);
    return result;
  }

  void EventLoop() {
    for (;;) {
      std::packaged_task<int()> task;
      {
        std::unique_lock<std::mutex> guard(m_eventLock);
        m_eventChanged.wait(guard, [this] { return m_stopping || !m_events.empty(); });
        // An empty queue here means the kit is stopping. Events still queued at that moment are
        // delivered first, so their callers get a result.
        if (m_events.empty()) return;
        task = std::move(m_events.front());
        m_events.pop_front();
      }
      // Runs without m_eventLock, so other threads can queue events while a callback is busy.
      task();
    }
  }

  // Guards the queue, the start of the event thread and m_stopping.
  std::mutex m_eventLock;
  std::condition_variable m_eventChanged;
  std::deque<std::packaged_task<int()>> m_events;
  std::thread m_eventThread;
  bool m_stopping = false;
};

// The control socket for other processes: one command line per connection, one reply line.
class ControlServer {
 public:
  // Without a usable path in the environment no socket is made and no thread starts. The path is
  // unlinked before the bind because bind fails on a name that exists.
  ControlServer() {
    Kit::Instance();  // made first, so it is destroyed after this server's thread has ended
    const char* path = std::getenv("VLM_ZOOMSDK_CONTROL");
    if (path == nullptr || *path == '\0' || std::strlen(path) >= sizeof(sockaddr_un::sun_path)) return;
    m_path = path;
    m_listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    m_stop = ::eventfd(0, EFD_CLOEXEC);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    ::unlink(path);
    // The mask applies to the whole process, so it is changed around the bind alone; it leaves the
    // socket file open to its owner only.
    const mode_t old = ::umask(0077);
    const bool bound = m_listen >= 0 && ::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::umask(old);
    if (!bound || ::listen(m_listen, 8) != 0 || m_stop < 0) return;
    m_thread = std::thread([this] { Serve(); });
  }

  ~ControlServer() {
    if (m_thread.joinable()) {
      // Wakes Serve from its endless poll. The descriptors are closed only after the join, as the
      // thread still uses them until then.
      const std::uint64_t one = 1;
      (void)!::write(m_stop, &one, sizeof one);
      m_thread.join();
    }
    if (m_listen >= 0) ::close(m_listen);
    if (m_stop >= 0) ::close(m_stop);
    if (!m_path.empty()) ::unlink(m_path.c_str());
  }

 private:
  void Serve() {
    for (;;) {
      pollfd fds[2] = {{m_listen, POLLIN, 0}, {m_stop, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      // Stopping is looked at before a waiting client, so no new command is begun once the stop
      // event is set.
      if (fds[1].revents != 0) return;
      const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string line;
      char c = 0;
      while (::read(client, &c, 1) == 1 && c != '\n' && line.size() < 1024) line.push_back(c);
      // Clients are served one at a time, so a "fire" command holds up the next client until the
      // callback has returned. A line is cut at 1024 characters.
      const std::string reply = Handle(line) + "\n";
      (void)!::write(client, reply.data(), reply.size());
      ::close(client);
    }
  }

  static std::string Handle(const std::string& line) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "features") {
      std::uint64_t features = 0;
      if (!(in >> features)) return "ERROR features needs a number";
      ZoomSdkStandIn::SetFeatures(features);
      return "OK";
    }
    if (command == "results") {
      int a = 0, b = 0, c = 0;
      if (!(in >> a >> b >> c)) return "ERROR results needs three numbers";
      ZoomSdkStandIn::SetResults(a, b, c);
      return "OK";
    }
    if (command == "fire") {
      int code = 0;
      if (!(in >> code)) return "ERROR fire needs an event code";
      // "fire 5" gives "OK 0" when the callback returns 0, and "OK -1" when none is registered.
      return "OK " + std::to_string(ZoomSdkStandIn::FireAudioEvent(code));
    }
    if (command == "callback") return ZoomSdkStandIn::HasCallback() ? "OK set" : "OK none";
    if (command == "follow") {
      std::string value;
      in >> value;
      if (value != "on" && value != "off") return "ERROR follow needs on or off";
      ZoomSdkStandIn::FollowAudioCommands(value == "on");
      return "OK";
    }
    return "ERROR unknown command";
  }

  std::string m_path;
  int m_listen = -1;
  int m_stop = -1;
  std::thread m_thread;
};

// Started when the library is loaded, stopped when it is unloaded.
ControlServer g_control;

}  // namespace

extern "C" {

std::uint64_t GetSDKAvailableFeatures() {
  Kit& kit = Kit::Instance();
  // Note must come before the guard below: it locks the same mutex, which is not recursive.
  kit.Note("GetSDKAvailableFeatures");
  std::lock_guard<std::mutex> guard(kit.m_lock);
  return kit.m_features;
}

int SetAudioCallBack(ZoomAudioCallback callback) {
  Kit& kit = Kit::Instance();
  int result = 0;
  {
    std::lock_guard<std::mutex> guard(kit.m_lock);
    result = kit.m_setCallbackResult;
  }
  // A refused registration keeps the earlier callback, while null clears it whatever result was
  // set. Waiting for m_callbackLock lets a running callback finish first.
  if (result == 0 || callback == nullptr) {
    std::lock_guard<std::mutex> guard(kit.m_callbackLock);
    kit.m_callback = callback;
  }
  kit.Note(std::string("SetAudioCallBack ") + (callback != nullptr ? "set" : "none"));
  return callback == nullptr ? 0 : result;
}

int RegisterMsg(int kind, const char16_t* text) {
  Kit& kit = Kit::Instance();
  kit.Note("RegisterMsg " + std::to_string(kind) + " " + Narrow(text));
  std::lock_guard<std::mutex> guard(kit.m_lock);
  return kit.m_registerResult;
}

int SetAudioDevice(const char16_t* productName, const char16_t* vendorId, const char16_t* productId) {
  Kit& kit = Kit::Instance();
  kit.Note("SetAudioDevice name=" + Narrow(productName) + " vid=" + Narrow(vendorId) + " pid=" + Narrow(productId));
  std::lock_guard<std::mutex> guard(kit.m_lock);
  return kit.m_deviceResult;
}

void SetAudioCmd(int command) {
  Kit& kit = Kit::Instance();
  kit.Note("SetAudioCmd " + std::to_string(command));
  // The flag is copied so that m_lock is free again before Deliver: the event thread needs it to
  // write its journal line, and this thread waits for that. With following on, command 3 leaves
  // "SetAudioCmd 3" and then an "AudioEvent 3" line before the call returns.
  bool follow = false;
  {
    std::lock_guard<std::mutex> guard(kit.m_lock);
    follow = kit.m_follow;
  }
  // The client carries the command out and reports it with the audio event of the same number.
  if (follow && command >= 1 && command <= 4) kit.Deliver(command);
}

}  // extern "C"

namespace ZoomSdkStandIn {

void SetFeatures(std::uint64_t features) {
  Kit& kit = Kit::Instance();
  std::lock_guard<std::mutex> guard(kit.m_lock);
  kit.m_features = features;
}

void SetResults(int setCallback, int registerMessage, int setDevice) {
  Kit& kit = Kit::Instance();
  std::lock_guard<std::mutex> guard(kit.m_lock);
  kit.m_setCallbackResult = setCallback;
  kit.m_registerResult = registerMessage;
  kit.m_deviceResult = setDevice;
}

int FireAudioEvent(int code) { return Kit::Instance().Deliver(code); }

void FollowAudioCommands(bool follow) {
  Kit& kit = Kit::Instance();
  std::lock_guard<std::mutex> guard(kit.m_lock);
  kit.m_follow = follow;
}

bool HasCallback() {
  Kit& kit = Kit::Instance();
  // Waits while a callback is running, since that holds the same lock.
  std::lock_guard<std::mutex> guard(kit.m_callbackLock);
  return kit.m_callback != nullptr;
}

std::vector<std::string> Journal() {
  Kit& kit = Kit::Instance();
  std::lock_guard<std::mutex> guard(kit.m_lock);
  return kit.m_journal;
}

void ClearJournal() {
  Kit& kit = Kit::Instance();
  std::lock_guard<std::mutex> guard(kit.m_lock);
  // Only the list in memory is emptied; lines already appended to the journal file stay there.
  kit.m_journal.clear();
}

bool WaitJournal(const std::string& text, int timeoutMs) {
  Kit& kit = Kit::Instance();
  std::unique_lock<std::mutex> guard(kit.m_lock);
  // The lines already present are searched before any waiting, so an old match returns true at
  // once; clear the journal first to wait for a new one. The lock is released during the wait,
  // which lets Note add lines. On a timeout the result is false.
  return kit.m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
    for (const auto& line : kit.m_journal) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  });
}

std::set<std::uint32_t> CallingThreads() {
  Kit& kit = Kit::Instance();
  std::lock_guard<std::mutex> guard(kit.m_lock);
  return kit.m_threads;
}

void Reset() {
  Kit& kit = Kit::Instance();
  std::lock_guard<std::mutex> guard(kit.m_lock);
  kit.m_features = kZoomFeatureAudio;
  kit.m_setCallbackResult = 0;
  kit.m_registerResult = 1;
  kit.m_deviceResult = 1;
  kit.m_journal.clear();
  kit.m_threads.clear();
}

}  // namespace ZoomSdkStandIn
