/*
 * Turns command lines into word lists and back, and frames the text sent over the control socket.
 * JoinControlLine quotes whatever SplitControlLine would otherwise cut or unescape, so the two
 * have to change together. SendControlLine adds the line feed that ends a command or reply, and
 * the reply helpers build and test the leading word. No state is kept between calls.
 */
#include "control/ControlProtocol.h"

#include <sys/socket.h>

#include <cerrno>

#include "platform/Folders.h"

namespace TrilloSim {

std::string ControlSocketPath() {
  const std::string folder = Velmora::Platform::RunFolder();
  if (folder.empty()) return {};
  return folder + "/" + kControlSocketName;
}

bool SplitControlLine(const std::string& line, std::vector<std::string>* words, std::string* error) {
  words->clear();
  std::size_t i = 0;
  const std::size_t n = line.size();
  const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
  while (i < n) {
    while (i < n && isBlank(line[i])) ++i;
    if (i >= n) break;
    // A word runs to the next blank outside quotes; quoted and plain pieces join up, as in
    // name="Stavo Desk 40".
    std::string word;
    // For example, a"b c"d e gives the two words ab cd and e. A bare "" gives one empty word,
    // because the push after this loop does not look at the length.
    while (i < n && !isBlank(line[i])) {
      if (line[i] != '"') {
        word += line[i++];
        continue;
      }
      ++i;
      bool closed = false;
      while (i < n) {
        const char c = line[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\') {
          if (i >= n || (line[i] != '"' && line[i] != '\\')) {
            *error = "only \\\" and \\\\ may follow a backslash inside quotes";
            return false;
          }
          word += line[i++];
        } else {
          word += c;
        }
      }
      if (!closed) {
        *error = "a quoted text is not closed";
        return false;
      }
    }
    words->push_back(std::move(word));
  }
  return true;
}

std::string JoinControlLine(const std::vector<std::string>& words) {
  std::string line;
  for (const auto& word : words) {
    // An empty first word is written as "", so the line is no longer empty and the separator still
    // follows.
    if (!line.empty()) line += ' ';
    const bool plain = !word.empty() && word.find_first_of(" \t\"\\") == std::string::npos;
    if (plain) {
      line += word;
      continue;
    }
    line += '"';
    for (const char c : word) {
      if (c == '"' || c == '\\') line += '\\';
      line += c;
    }
    line += '"';
  }
  return line;
}

bool SendControlLine(int fd, const std::string& line) {
  const std::string data = line + "\n";
  std::size_t done = 0;
  while (done < data.size()) {
    // A send timeout set on the socket ends here as a failure, possibly with part of the line
    // already written.
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string ControlOk(const std::string& detail) { return detail.empty() ? "OK" : "OK " + detail; }

std::string ControlError(const std::string& message) { return "ERROR " + message; }

bool IsControlOk(const std::string& reply) {
  // The blank matters: "OK 3" passes, "OKAY" does not.
  return reply == "OK" || reply.compare(0, 3, "OK ") == 0;
}

}  // namespace TrilloSim
