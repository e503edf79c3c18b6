// Start-up strategies: what DeskConsole starts inside the Trillo runtime, chosen by how it was
// started and by the runtime's configured run mode. A fresh strategy is asked for whenever the
// runtime's side is started, completed or stopped; strategies hold no data.
#pragma once

#include <string>
#include <vector>

class IStartupHandler {
 public:
  virtual void Start() = 0;
  virtual void Exit() = 0;
  virtual void StartDelayedComponents() = 0;
  virtual ~IStartupHandler() = default;
};

// A normal desktop start: configuration, plug-ins and the client state; the enterprise connection
// once the user interface is ready.
class NormalStartupHandler : public IStartupHandler {
 public:
  void Start() override;
  void Exit() override;
  void StartDelayedComponents() override;
};

// A mass firmware-update installation: only the enterprise connection.
class MassDFUStartupHandler : public IStartupHandler {
 public:
  void Start() override;
  void Exit() override;
  void StartDelayedComponents() override;
};

// A start for installer events: configuration and enterprise connection at once.
class InstallerEventsStartupHandler : public IStartupHandler {
 public:
  void Start() override;
  void Exit() override;
  void StartDelayedComponents() override;
};

// Any other run mode: nothing.
class NullStartupHandler : public IStartupHandler {
 public:
  void Start() override {}
  void Exit() override {}
  void StartDelayedComponents() override {}
};

// A new strategy, owned by the caller: installer events when the "installevent" switch is given,
// else by the run mode (0 and 1 normal, 2 mass firmware update, anything else or no
// configuration manager: nothing).
IStartupHandler* GetStartupHandler();

// The folders the runtime loads its plug-ins from: the "Plugins" folder beside the program (or,
// when it is missing, the current folder) and the parent of the program's folder, "/"-separated.
std::vector<std::u16string> GetPluginFolderList();
