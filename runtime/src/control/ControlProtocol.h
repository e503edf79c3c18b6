// The text protocol of the runtime's control socket, shared by the server inside libTrillo and
// the trilloctl tool: one command per line, one reply line per command.
//
// A command line is a list of words separated by blanks or tabs. Text in double quotes may hold
// blanks (and is a word even when empty); inside quotes \" stands for a quote and \\ for a
// backslash. Quoted and plain pieces without a blank between them form one word, so
// name="Stavo Desk 40" is the word name=Stavo Desk 40. Replies start with "OK" or "ERROR ".
#pragma once

#include <string>
#include <vector>

namespace TrilloSim {

// The socket's file name inside the run folder.
inline constexpr const char* kControlSocketName = "trillo-control";
// Longest command line the server accepts, without its line feed.
inline constexpr std::size_t kMaxControlLine = 4096;

// <run folder>/trillo-control, or "" when the run folder cannot be used.
std::string ControlSocketPath();

// Splits a command line into words. False with `error` set for an unterminated quote or an
// unknown escape.
bool SplitControlLine(const std::string& line, std::vector<std::string>* words, std::string* error);

// The inverse: a line that SplitControlLine turns back into `words`.
std::string JoinControlLine(const std::vector<std::string>& words);

// Writes `line` and a line feed to the socket, whole (retrying short writes, no SIGPIPE).
bool SendControlLine(int fd, const std::string& line);

// Reply helpers.
std::string ControlOk(const std::string& detail = {});
std::string ControlError(const std::string& message);
bool IsControlOk(const std::string& reply);

}  // namespace TrilloSim
