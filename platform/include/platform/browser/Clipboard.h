// The system clipboard, in place of OpenClipboard, EmptyClipboard and SetClipboardData.
#pragma once

#include <mutex>
#include <string>

namespace Velmora::Platform {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Replaces the clipboard's content with `text` (UTF-8). False when the clipboard cannot take it.
  virtual bool SetText(const std::string& text) = 0;
};

// Without a screen there is no system clipboard: the text is kept for this process.
class ProcessClipboard : public Clipboard {
 public:
  bool SetText(const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    text_ = text;
    return true;
  }
  std::string GetText() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

}  // namespace Velmora::Platform
