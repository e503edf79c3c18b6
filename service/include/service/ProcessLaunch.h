// How the update service starts programs: in its own session and account, or as a logged-on user
// in that user's session; and the process-id file "BSPID" into which each start writes the new
// process's id ("-1" when the start failed).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Process.h"
#include "platform/Sessions.h"

namespace Velmora::Service {

// <common>/Velmora/Trillo3G/BSPID ("" when the all-users folder is unknown).
std::string ProcessIdFilePath();

// The folder of the running service program ("" when it cannot be read).
std::string ServiceFolder();
// The running service program's path; "" (and an error line) when it cannot be read.
std::string GetCurrentProcessPath();

// Starts `program` with `arguments` (each one argument, never parsed by a shell) in the service's
// session, as the service's user, with its environment. When the process-id file can be written
// (created or replaced whole, under a lock shared by every start) it receives the id or "-1";
// with `requireProcessIdFile` nothing is started when it cannot. True when the process started.
bool StartProcessInServiceSession(bool requireProcessIdFile, const std::string& program,
                                  const std::vector<std::string>& arguments);
// The same, answering the started process (null when it did not start; a start that failed is
// logged with its error's code and text).
std::unique_ptr<Platform::ProcessHandle> LaunchInServiceSession(bool requireProcessIdFile, const std::string& program,
                                                                const std::vector<std::string>& arguments);

// The active session of the user named `userName` (letters compared without regard to ASCII
// case): of several, the last in logind's order; sessions whose user cannot be read are left out.
std::optional<Platform::SessionUser> FindUserSession(const std::string& userName);

// Starts `program` with `arguments` as `userName` (its user id and groups) in that user's active
// session with the session's environment, and records the id in the process-id file; nothing is
// started when the user has no active session or the file cannot be written. True when the
// process started.
bool StartProcessAsUser(const std::string& program, const std::vector<std::string>& arguments,
                        const std::string& userName);
// The same, answering the started process (null when it did not start).
std::unique_ptr<Platform::ProcessHandle> LaunchAsUser(const std::string& program, const std::vector<std::string>& arguments,
                                                      const std::string& userName);

// "<code> (<text>)" for an error number, as the start failures are logged.
std::string ErrorText(int error);

}  // namespace Velmora::Service
