// The UC-One client's notifications (JSON text messages on the websocket channel) decoded into a
// small record: what happened, on which line, with the remote party's name and number. Contact
// details arrive in notifications of their own and are kept in a process-wide cache, from which
// later call notifications take the name and number.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <deque>

enum BroadsoftNotificationKind : std::int32_t {
  MuteOn = 0,
  MuteOff = 1,
  Registered = 2,
  RegistrationRefused = 3,
  Ignored = 4,
  ConnectionLost = 5,  // the channel's own notice: it closed or failed
  IncomingCall = 6,
  OutgoingCall = 7,
  CallRinging = 8,
  CallOpen = 9,
  CallClosed = 10,
  CallHeld = 11,
};

struct BroadsoftNotification {
  std::string line;  // the call's address ("address"); empty for other kinds
  std::int32_t kind = Ignored;
  std::string name;
  std::string number;
};

enum BroadsoftEvent : std::int32_t {
  EventRegistration = 0,
  EventAPIVersion = 1,
  EventSubscribedEvents = 2,
  EventSignedOut = 3,
  EventPresence = 4,
  EventNewCall = 5,
  EventCallState = 6,
  EventCallMuteState = 7,
  EventApplicationData = 8,
  EventUCVersion = 9,
  EventContactProperties = 10,
  EventOther = 11,
};

class ParsingException : public std::exception {
 public:
  explicit ParsingException(std::string message) : m_message(std::move(message)) {}
  const char* what() const noexcept override { return m_message.c_str(); }

 private:
  std::string m_message;
};

// Contacts by the decimal text of their UC-One id, fed by the peer. It keeps at most kMaxEntries;
// beyond that the contact stored first is forgotten.
class ContactCache {
 public:
  struct Entry {
    std::string name;
    std::string number;
  };
  static constexpr std::size_t kMaxEntries = 4096;

  static ContactCache& Instance();
  // The entry, or one with two empty texts.
  Entry lookup(const std::string& id);
  void store(const std::string& id, const std::string& name, const std::string& number);
  void clear();  // tests only

 private:
  std::mutex m_lock;
  std::map<std::string, Entry> m_entries;
  std::deque<std::string> m_order;  // ids, first stored first
};

class BroadsoftMessageParser {
 public:
  // Throws ParsingException for a message it rejects; jsoncpp's own exceptions (Json::Exception,
  // a std::exception) for members of unexpected JSON types.
  static BroadsoftNotification parse(const std::string& message);
};
