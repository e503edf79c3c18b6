// What every back end's browser has: its identifier, whether it is a popup, its client and view
// settings, and the window, host and main frame the back end makes for it.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/browser/BrowserRuntime.h"

namespace Velmora::Platform {

// A browser's main frame: it keeps the address the back end last gave it, and hands scripts to
// the back end's `ExecuteScript(id, code, scriptUrl, startLine)` (any thread).
template <class State>
class BackendFrame : public Frame {
 public:
  BackendFrame(std::weak_ptr<State> state, int id) : state_(std::move(state)), id_(id) {}
  bool IsMain() const override { return true; }
  std::string GetURL() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return url_;
  }
  void SetURL(std::string url) {
    std::lock_guard<std::mutex> lock(mutex_);
    url_ = std::move(url);
  }
  void ExecuteJavaScript(const std::string& code, const std::string& scriptUrl, int startLine) override {
    if (const auto state = state_.lock()) state->ExecuteScript(id_, code, scriptUrl, startLine);
  }

 private:
  std::weak_ptr<State> state_;
  int id_;
  mutable std::mutex mutex_;
  std::string url_;
};

// A browser's host: closing goes to the back end's `CloseBrowser(id, force)` (any thread).
template <class State>
class BackendHost : public BrowserHost {
 public:
  BackendHost(std::weak_ptr<State> state, int id, BrowserWindow* window)
      : state_(std::move(state)), id_(id), window_(window) {}
  void CloseBrowser(bool force) override {
    if (const auto state = state_.lock()) state->CloseBrowser(id_, force);
  }
  BrowserWindow* GetWindowHandle() override { return window_; }

 private:
  std::weak_ptr<State> state_;
  int id_;
  BrowserWindow* window_;
};

// `WindowType` is made from the parent window, `HostType` from (back end state, id, window) and
// `FrameType` from (back end state, id); the state is handed over as the caller holds it.
template <class WindowType, class HostType, class FrameType>
class BackendBrowser : public Browser {
 public:
  template <class StateReference>
  BackendBrowser(const StateReference& state, int id, bool popup, std::shared_ptr<BrowserClient> client,
                 BrowserWindow* parent, const BrowserViewSettings& settings)
      : id_(id),
        popup_(popup),
        client_(std::move(client)),
        settings_(settings),
        window_(std::make_unique<WindowType>(parent)),
        host_(std::make_shared<HostType>(state, id, window_.get())),
        frame_(std::make_shared<FrameType>(state, id)) {}

  int GetIdentifier() const override { return id_; }
  bool IsPopup() const override { return popup_; }
  bool IsSame(const std::shared_ptr<Browser>& other) const override {
    return other && other->GetIdentifier() == id_ && dynamic_cast<const BackendBrowser*>(other.get()) != nullptr;
  }
  std::shared_ptr<BrowserHost> GetHost() override { return host_; }
  std::shared_ptr<Frame> GetMainFrame() override { return frame_; }

  const std::shared_ptr<BrowserClient>& Client() const { return client_; }
  // At shutdown: a client usually holds its browsers, so the browser lets go of its client.
  void ReleaseClient() { client_.reset(); }
  const BrowserViewSettings& Settings() const { return settings_; }
  const std::shared_ptr<FrameType>& MainFrame() const { return frame_; }
  WindowType& Window() { return *window_; }

  LifeSpanHandler* LifeSpan() const { return client_ ? client_->GetLifeSpanHandler() : nullptr; }
  RequestHandler* Requests() const { return client_ ? client_->GetRequestHandler() : nullptr; }
  DisplayHandler* Display() const { return client_ ? client_->GetDisplayHandler() : nullptr; }

 private:
  int id_;
  bool popup_;
  std::shared_ptr<BrowserClient> client_;
  BrowserViewSettings settings_;
  std::unique_ptr<WindowType> window_;
  std::shared_ptr<HostType> host_;
  std::shared_ptr<FrameType> frame_;
};

}  // namespace Velmora::Platform
