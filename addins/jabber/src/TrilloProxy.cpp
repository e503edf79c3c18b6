/*
 * Carries call, mute and device messages between the add-in and the runtime side as fixed-size
 * records over a named pipe. Outgoing calls of the perform methods fill a zeroed record and write
 * it through the pipe object, if one is connected. Incoming bytes are checked for size, fired to
 * the subscribed proxy, translated by ReadPipeRecord and pushed on the worker's event queue. One
 * lock guards the proxy's pipe object, queue pointer and device text, and another guards the
 * single instance. connect must have run before anything is sent or queued.
 */
#include "TrilloProxy.h"

#include <cstring>
#include <sstream>

#include "DeviceText.h"
#include "foundation/Log.h"
#include "framework/RecordText.h"
#include "platform/Text.h"

namespace Velmora::Jabber {

namespace {

std::mutex g_instanceLock;
VLMJabberTrilloProxy* g_instance = nullptr;

void Debug(const char* function, const std::string& text) { LogDebug(text.c_str(), function, kLogExtra); }

// Contact getters may return null, and building a string from a null pointer is undefined, so null
// becomes an empty text.
std::u16string Text(const char16_t* text) { return text != nullptr ? std::u16string(text) : std::u16string(); }

// A device or pipe-control record: command 20 with the parameter, the rest zero.
JabberPipeRecord OperationRecord(std::int32_t kind, std::int32_t parameter) {
  JabberPipeRecord record{};
  record.kind = kind;
  record.command = kJabberOperationCommand;
  record.parameter = parameter;
  return record;
}

}  // namespace

// ---- CJabberProxy ----

CJabberProxy::CJabberProxy()
    : m_pipe(std::make_unique<CClientPipe>(
          kJabberPipeName, [this](const std::uint8_t* data, int size) { return DecodeAndFire(data, size); },
          [this] {
            // A proxy that is leaving may still open the pipe again before it is stopped (the
            // server ends the connection when it restarts): it then asks for the restart again, so
            // the server waits for the next add-in instead of the leaving one.
            if (m_leaving) {
              sendRestartPipe();
            } else {
              SendGetActiveDevice();
            }
          },
          kPipeRetryMs, Platform::PipeMode::Message)) {
  // Started only once m_pipe is assigned, because the connection callback writes through m_pipe.
  m_pipe->Start();
  Debug("CJabberProxy::CJabberProxy", "Jabber pipe started (jabber side).");
}

CJabberProxy::~CJabberProxy() {
  // The pipe's callbacks use this object, so the pipe is stopped before any member goes away.
  m_pipe->Stop();
  Debug("CJabberProxy::~CJabberProxy", "Jabber pipe stoped (jabber side).");
  m_pipe.reset();
}

// Accepts exactly one whole record: null data or any other size gives 1 and is dropped, a record
// passed to the subscribers gives 0. The bytes are copied because the buffer need not be aligned
// for the structure.
int CJabberProxy::DecodeAndFire(const std::uint8_t* data, int size) {
  if (data == nullptr || size != static_cast<int>(kJabberRecordSize)) return 1;
  JabberPipeRecord record{};
  std::memcpy(&record, data, kJabberRecordSize);
  fire(&VLMJabberTrilloProxy::onPipeRecord, record);
  return 0;
}

void CJabberProxy::Write(const JabberPipeRecord& record) { m_pipe->Send(&record, static_cast<int>(kJabberRecordSize)); }

void CJabberProxy::Send(std::int32_t command, std::int32_t callId, const std::u16string& name, const std::u16string& number) {
  FunctionTracer trace("CJabberProxy::Send");
  JabberPipeRecord record{};
  record.kind = JabberKind_Call;
  record.command = command;
  record.callId = callId;
  SetFieldText(record.contactName, name);
  SetFieldText(record.number, number);
  Write(record);
}

// Mute concerns the microphone and not one call, so the call id stays 0.
void CJabberProxy::SendMute(std::int32_t command) {
  FunctionTracer trace("CJabberProxy::SendMute");
  JabberPipeRecord record{};
  record.kind = JabberKind_Call;
  record.command = command;
  Write(record);
}

void CJabberProxy::SendSetActiveDevice(std::int32_t deviceId) {
  FunctionTracer trace("CJabberProxy::SendSetActiveDevice");
  JabberPipeRecord record = OperationRecord(JabberKind_Device, JabberDevice_SetActive);
  record.deviceId = deviceId;
  Write(record);
}

void CJabberProxy::SendGetActiveDevice() {
  FunctionTracer trace("CJabberProxy::SendGetActiveDevice");
  Write(OperationRecord(JabberKind_Device, JabberDevice_ActiveRequest));
}

void CJabberProxy::sendRestartPipe() {
  FunctionTracer trace("CJabberProxy::sendRestartPipe");
  // Set before the write: if the pipe reconnects around this moment, the connection callback
  // already sees the flag and sends the restart request again in place of the device request.
  m_leaving = true;
  Write(OperationRecord(JabberKind_Restart, kJabberRestartParameter));
}

// ---- reading records ----

PipeRecordMeaning ReadPipeRecord(const JabberPipeRecord& record) {
  PipeRecordMeaning meaning;
  switch (record.kind) {
    case JabberKind_Call: {
      auto event = MakeEvent(TRILLO_CALL_EVENT, record.callId, record.command);
      // Only a key command carries the property fields. The worker takes the digits from textB.
      if (record.command == JabberCommand_DtmfKey) {
        event->textA = FieldText(record.propertyName);
        event->textB = FieldText(record.propertyValue);
      }
      event->device = NarrowAscii(FieldText(record.device));
      meaning.event = std::move(event);
      break;
    }
    case JabberKind_DialOut: {
      // The worker handles this kind by its number alone, so the call id 0 is not looked up. An
      // empty number still makes an event, which the worker ignores.
      auto event = MakeEvent(VLM_JABBER_MAKE_CALL_EVENT, 0, kNoCommand);
      event->textA = "phone";
      event->textB = NarrowAscii(FieldText(record.number));
      meaning.event = std::move(event);
      break;
    }
    case JabberKind_Device:
      if (record.parameter == JabberDevice_Added) {
        meaning.setsDevice = true;
        meaning.reannounce = true;
        meaning.device = NarrowAscii(FieldText(record.device));
        // kNoCall lets the event pass the worker's check for a listed call, and the device text is
        // what the worker hands to the client.
        auto event = MakeEvent(TRILLO_CALL_EVENT, kNoCall, JabberCommand_DeviceChange);
        event->device = meaning.device;
        meaning.event = std::move(event);
      } else if (record.parameter == JabberDevice_Removed) {
        // meaning.device stays empty, so the stored device text is cleared. No event is made, and
        // the worker's own device fields keep their values.
        meaning.setsDevice = true;
      }
      break;
    default: break;
  }
  return meaning;
}

// ---- VLMJabberTrilloProxy ----

VLMJabberTrilloProxy* VLMJabberTrilloProxy::Instance() {
  std::lock_guard<std::mutex> lock(g_instanceLock);
  if (g_instance == nullptr) g_instance = new VLMJabberTrilloProxy();
  return g_instance;
}

// Unlike Instance, this never creates the object: it gives null before the first Instance call and
// after the destructor has run.
VLMJabberTrilloProxy* VLMJabberTrilloProxy::Current() {
  std::lock_guard<std::mutex> lock(g_instanceLock);
  return g_instance;
}

VLMJabberTrilloProxy& VLMJabberTrilloProxy::Unconnected() {
  // Never deleted, so client callbacks arriving late in shut-down still find it. connect is not
  // called on it here, so its sends find no pipe object and write nothing.
  static VLMJabberTrilloProxy* unconnected = new VLMJabberTrilloProxy();
  return *unconnected;
}

// The object must come from new, as in Instance, and the caller must not use its pointer
// afterwards.
void VLMJabberTrilloProxy::release() { delete this; }

VLMJabberTrilloProxy::~VLMJabberTrilloProxy() {
  std::unique_ptr<CJabberProxy> proxy;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // Moved out under the lock but destroyed after it is released. A record in progress needs
    // m_lock in onPipeRecord, so stopping the pipe with the lock held could leave both sides
    // waiting.
    proxy = std::move(m_proxy);
    m_device.clear();
  }
  if (proxy) proxy->cancel_subscription(this);
  {
    std::lock_guard<std::mutex> lock(g_instanceLock);
    // The instance is forgotten before the pipe is stopped, so Current no longer hands out an
    // object that is going away. The test keeps another proxy's destruction from clearing it.
    if (g_instance == this) g_instance = nullptr;
  }
  proxy.reset();
}

// Keeps the queue pointer without owning it, so the queue must outlive the connection. Queue and
// callback are stored before the new pipe exists, as its first record may need them. Calling it
// again replaces the connection: the earlier pipe is closed before the next one opens. The result
// is 0 in every case.
int VLMJabberTrilloProxy::connect(safeQueue<VLMJabberEvent>* eventQueue, std::function<void()> reannounce) {
  std::unique_ptr<CJabberProxy> earlier;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_eventQueue = eventQueue;
    m_reannounce = std::move(reannounce);
    earlier = std::move(m_proxy);
  }
  if (earlier) {
    earlier->cancel_subscription(this);
    earlier.reset();
  }
  // Subscribed before its pipe can deliver anything: the first record may follow the connection at once.
  auto proxy = std::make_unique<CJabberProxy>();
  proxy->subscribe(this);
  std::lock_guard<std::mutex> lock(m_lock);
  m_proxy = std::move(proxy);
  return 0;
}

std::string VLMJabberTrilloProxy::deviceText() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_device;
}

// Shared by the call announcements. A null call is sent as id 0 and a null contact as empty texts.
// True comes back even when no pipe object exists and nothing was written, so it is no proof of
// delivery.
bool VLMJabberTrilloProxy::SendCall(std::int32_t command, ICall* call, IContact* contact, bool withNumber,
                                    const char* function, const char* text) {
  const std::int32_t id = call != nullptr ? call->getId() : 0;
  const std::u16string name = contact != nullptr ? Text(contact->getName()) : std::u16string();
  const std::u16string number = contact != nullptr && withNumber ? Text(contact->getPhone()) : std::u16string();
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_proxy) m_proxy->Send(command, id, name, number);
  }
  std::ostringstream line;
  line << text << id;
  Debug(function, line.str());
  return true;
}

bool VLMJabberTrilloProxy::performIncomingCall(ICall* call, IContact* contact) {
  return SendCall(JabberEvent_Incoming, call, contact, true, "VLMJabberTrilloProxy::performIncomingCall",
                  "Incoming call sent to Trillo... line:");
}

bool VLMJabberTrilloProxy::performOutgoingCall(ICall* call, IContact* contact) {
  return SendCall(JabberEvent_Outgoing, call, contact, true, "VLMJabberTrilloProxy::performOutgoingCall",
                  "Outgoing call sent to Trillo... line:");
}

bool VLMJabberTrilloProxy::performInsertCall(ICall* call, IContact* contact) {
  // An inserted call carries the contact's name but, unlike an incoming or outgoing one, no
  // number.
  return SendCall(JabberEvent_Insert, call, contact, false, "VLMJabberTrilloProxy::performInsertCall",
                  "Insert call sent to Trillo... line:");
}

bool VLMJabberTrilloProxy::performTerminateCall(ICall* call) {
  return SendCall(JabberEvent_Terminate, call, nullptr, false, "VLMJabberTrilloProxy::performTerminateCall",
                  "Terminate call sent to Trillo... line:");
}

bool VLMJabberTrilloProxy::performAnsweredCall(ICall* call) {
  return SendCall(JabberEvent_Answered, call, nullptr, false, "VLMJabberTrilloProxy::performAnsweredCall",
                  "Answered call sent to Trillo... line:");
}

bool VLMJabberTrilloProxy::performHoldCall(ICall* call) {
  return SendCall(JabberEvent_Hold, call, nullptr, false, "VLMJabberTrilloProxy::performHoldCall",
                  "Hold call sent to Trillo... line:");
}

bool VLMJabberTrilloProxy::performResumeCall(ICall* call) {
  return SendCall(JabberEvent_Resume, call, nullptr, false, "VLMJabberTrilloProxy::performResumeCall",
                  "Resume call sent to Trillo... line:");
}

bool VLMJabberTrilloProxy::performMuteCall(bool muted) {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_proxy) m_proxy->SendMute(muted ? JabberEvent_MuteOn : JabberEvent_MuteOff);
  }
  Debug("VLMJabberTrilloProxy::performMuteCall", muted ? "Mute ON call sent to Trillo..." : "Mute OFF sent to Trillo...");
  return true;
}

// The runtime side knows devices by number, so the product id text is converted first. A null text
// sends nothing.
void VLMJabberTrilloProxy::setActiveDevice(const char* productIdText) {
  if (productIdText == nullptr) return;
  const int deviceId = DeviceIdOfProductIdText(productIdText);
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_proxy) m_proxy->SendSetActiveDevice(deviceId);
  }
  Debug("VLMJabberTrilloProxy::setActiveDevice", "Set active device sent to Trillo... line:" + std::to_string(deviceId));
}

void VLMJabberTrilloProxy::sendRestartPipe() {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_proxy) m_proxy->sendRestartPipe();
}

void VLMJabberTrilloProxy::onPipeRecord(const JabberPipeRecord& record) {
  PipeRecordMeaning meaning = ReadPipeRecord(record);
  safeQueue<VLMJabberEvent>* queue = nullptr;
  std::function<void()> reannounce;
  {
    // Queue and callback are only copied here and used after the lock is released. A callback that
    // announces calls comes back into SendCall, which takes this same non-recursive lock and would
    // block forever.
    std::lock_guard<std::mutex> lock(m_lock);
    if (meaning.setsDevice) m_device = meaning.device;
    queue = m_eventQueue;
    reannounce = m_reannounce;
  }
  // Runs at once on the thread that delivered the record, before the device change is queued for
  // the worker.
  if (meaning.reannounce && reannounce) reannounce();
  // Before connect has supplied a queue, the event is dropped.
  if (meaning.event && queue != nullptr) queue->push(std::move(meaning.event));
}

}  // namespace Velmora::Jabber
