/*
 * Runs posted callbacks one after another on an event thread and lets a thread that unregisters a
 * sink wait until a callback into it is over. BeginDelivery marks the sink under the model mutex;
 * EndDelivery clears the mark and wakes WaitForDeliveryEnd. The journal keeps its latest lines
 * under a lock of its own and wakes threads waiting for a text. The objects reached through
 * accessor functions are allocated once and never freed, so late threads can still use them.
 */
#include "Model.h"

#include <sstream>

#include "platform/Text.h"

namespace TrilloSim {

namespace {

// Set by Run for its own thread; it lets WaitForDeliveryEnd recognise a call made from inside a
// callback.
thread_local bool t_onDispatcher = false;

// Guarded by ModelMutex.
const void* g_delivering = nullptr;

std::condition_variable& DeliveryEnded() {
  static std::condition_variable* cv = new std::condition_variable;
  return *cv;
}

// A callback that runs longer than this while its sink is being unregistered is reported (the
// unregistering thread may hold a lock the callback waits for), and still waited for: the caller
// may free the sink as soon as unregistration returns.
constexpr auto kDeliveryWarning = std::chrono::milliseconds(2000);

constexpr std::size_t kJournalLimit = 10000;

struct Journal {
  std::mutex lock;
  std::condition_variable added;
  std::deque<std::string> lines;
};

Journal& TheJournal() {
  static Journal* journal = new Journal;
  return *journal;
}

}  // namespace

std::mutex& ModelMutex() {
  // Never destroyed: runtime objects may be used by threads that outlive static destruction.
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

std::u16string U16(const std::string& utf8) { return Velmora::Platform::ToUtf16(utf8); }
std::string U8(const std::u16string& utf16) { return Velmora::Platform::ToUtf8(utf16); }
std::string U8(const char16_t* utf16) { return utf16 == nullptr ? std::string() : U8(std::u16string(utf16)); }

// Changes A to Z only; other letters, such as accented capitals, stay as they are.
std::u16string LowerAscii(std::u16string text) {
  for (auto& unit : text) {
    if (unit >= u'A' && unit <= u'Z') unit = static_cast<char16_t>(unit - u'A' + u'a');
  }
  return text;
}

// `length` counts the terminator too: "abc" needs 4, and with 3 the buffer becomes an empty text
// and the result is 1.
int WriteText(const std::u16string& text, char16_t* buffer, int length) {
  if (buffer == nullptr || length <= 0) return 1;
  if (text.empty() || text.size() + 1 > static_cast<std::size_t>(length)) {
    buffer[0] = 0;
    return 1;
  }
  text.copy(buffer, text.size());
  buffer[text.size()] = 0;
  return 0;
}

// ---- Dispatcher ----

Dispatcher::Dispatcher() : m_thread([this] { Run(); }) {}

Dispatcher::~Dispatcher() { Stop(); }

void Dispatcher::Post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // Jobs posted after Stop are dropped without notice to the caller.
    if (m_stopping) return;
    m_jobs.push_back(std::move(job));
  }
  m_wake.notify_one();
}

void Dispatcher::Stop() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_stopping = true;
    m_jobs.clear();
  }
  m_wake.notify_one();
  if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
  m_idle.notify_all();
}

// Also returns true once the dispatcher is stopping, so that a waiter is not held until its
// timeout.
bool Dispatcher::WaitIdle(int timeoutMs) {
  std::unique_lock<std::mutex> lock(m_lock);
  return m_idle.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                         [this] { return m_stopping || (m_jobs.empty() && !m_busy); });
}

bool Dispatcher::OnDispatcherThread() { return t_onDispatcher; }

// Started from the constructor; m_thread is declared last so that the lock, queue and flags exist
// before this runs. Keep that order.
void Dispatcher::Run() {
  t_onDispatcher = true;
  Velmora::SetThreadName(0xFFFFFFFF, "TrilloEvents");
  std::unique_lock<std::mutex> lock(m_lock);
  for (;;) {
    m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
    if (m_stopping) break;
    std::function<void()> job = std::move(m_jobs.front());
    m_jobs.pop_front();
    // Set under the same lock as the removal from the queue; otherwise WaitIdle could see an empty
    // queue while the job is about to run.
    m_busy = true;
    lock.unlock();
    try {
      job();
    } catch (const std::exception& error) {
      LogCallbackFailure(error.what());
    } catch (...) {
      LogCallbackFailure("unknown exception");
    }
    // Frees what the job captured while m_lock is not held, and before WaitIdle can report that
    // the work is done.
    job = nullptr;
    lock.lock();
    m_busy = false;
    if (m_jobs.empty()) m_idle.notify_all();
  }
  m_busy = false;
  m_idle.notify_all();
}

// ---- delivery ----

void BeginDelivery(const void* sink) { g_delivering = sink; }

// The mark is cleared under ModelMutex so that a waiter cannot miss the change between testing it
// and going to sleep.
void EndDelivery() {
  {
    std::lock_guard<std::mutex> lock(ModelMutex());
    g_delivering = nullptr;
  }
  DeliveryEnded().notify_all();
}

// `lock` must hold ModelMutex, and the sink must already be out of its set, or the next delivery
// could pick it again. Waiting releases the mutex, which EndDelivery needs. A callback into a
// different sink does not delay the caller.
void WaitForDeliveryEnd(ModelLock& lock, const void* sink) {
  if (t_onDispatcher) return;  // the callback in progress is the caller's own
  const auto ended = [sink] { return g_delivering != sink; };
  if (DeliveryEnded().wait_for(lock, kDeliveryWarning, ended)) return;
  Velmora::LogWarning("A callback still runs while its sink is unregistered; waiting for it to end", VLM_FUNC,
                      Velmora::kLogExtra);
  DeliveryEnded().wait(lock, ended);
}

void LogCallbackFailure(const char* what) { VLM_LOG_ERROR("A runtime callback failed: " << what); }

// ---- journal ----

void JournalAdd(const std::string& line) {
  Journal& journal = TheJournal();
  {
    std::lock_guard<std::mutex> lock(journal.lock);
    journal.lines.push_back(line);
    while (journal.lines.size() > kJournalLimit) journal.lines.pop_front();
  }
  journal.added.notify_all();
  VLM_LOG_DEBUG("journal: " << line);
}

std::vector<std::string> JournalLines() {
  Journal& journal = TheJournal();
  std::lock_guard<std::mutex> lock(journal.lock);
  return std::vector<std::string>(journal.lines.begin(), journal.lines.end());
}

void JournalClear() {
  Journal& journal = TheJournal();
  std::lock_guard<std::mutex> lock(journal.lock);
  journal.lines.clear();
}

// Looks for `text` as a part of any line, including lines already present; clear the journal first
// to wait for a new one.
bool JournalWait(const std::string& text, int timeoutMs) {
  Journal& journal = TheJournal();
  std::unique_lock<std::mutex> lock(journal.lock);
  return journal.added.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    for (const auto& line : journal.lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  });
}

}  // namespace TrilloSim
