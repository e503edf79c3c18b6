// The simulated runtime through its exports, its objects and the control face.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "RuntimeFixture.h"
#include "ScratchFolders.h"
#include "foundation/Products.h"
#include "platform/Folders.h"
#include "trillo/Exports.h"

namespace TrilloSim::Testing {
namespace {

// Every test process gets its own folders before the runtime reads its configuration.
const ScratchFolders g_scratch;

using Velmora::Platform::ToUtf16;

// This is a plain TEST rather than one on the RuntimeTest fixture, so the start and shutdown
// exports are called here by hand. It goes through four stages in order: nothing started, the
// updater alone, a full start in two steps, and after shutdown.
TEST(RuntimeLifecycle, GettersAnswerOnlyForInitialisedModules) {
  ISessionManager* sessionManager = nullptr;
  ISilentUpdater* updater = nullptr;
  IConfigurationManager* configuration = nullptr;
  // Before any start, the getters that fill an out pointer answer a nonzero result and leave the
  // pointer null. The plug-in API getter has no result code and answers null instead, so its
  // callers have to test the pointer itself.
  EXPECT_NE(getSessionManager(&sessionManager), 0);
  EXPECT_EQ(sessionManager, nullptr);
  EXPECT_NE(getSilentUpdater(&updater), 0);
  EXPECT_EQ(getVelmoraPivraAPI(), nullptr);

  // An update run: only the updater.
  ASSERT_EQ(InitTrilloUpdateModules(), 0);
  // InitTrilloUpdateModules brings up the updater only: the same session manager getter that
  // failed before the start must still fail here. A caller must therefore not take one successful
  // start call as proof that the other modules answer.
  ASSERT_EQ(getSilentUpdater(&updater), 0);
  EXPECT_NE(getSessionManager(&sessionManager), 0);
  // The journal is emptied before the run so that the line found afterwards can only come from
  // this run. The control object is asked for again through the export each time, since this test
  // has no fixture member for it.
  TrilloSimControl()->ClearJournal();
  // Null is accepted for both paths. The journal line then shows nothing after "log=" and
  // "archive=", and the run still succeeds, so a missing archive path is a different case from a
  // path to a missing file, which fails in the next test.
  updater->setLogPath(nullptr);
  updater->setArchivePath(nullptr);
  EXPECT_EQ(updater->run(), 0);
  EXPECT_TRUE(TrilloSimControl()->WaitForJournal("silent-update log= archive=", 0));
  ASSERT_EQ(ShutDownTrilloRuntime(), 0);
  // The updater handed out before stays a valid object that refuses to work.
  EXPECT_NE(updater->setLogPath("x"), 0);

  // A full start.
  ASSERT_EQ(InitTrilloRuntime(), 0);
  // InitTrilloRuntime is enough for the session manager, but the configuration manager and the
  // plug-in API answer only after InitTrilloSupportModules. The failing call before that second
  // step and the succeeding one after it fix this order.
  EXPECT_EQ(getSessionManager(&sessionManager), 0);
  EXPECT_NE(getConfigManager(&configuration), 0);
  ASSERT_EQ(InitTrilloSupportModules(), 0);
  EXPECT_EQ(getConfigManager(&configuration), 0);
  EXPECT_NE(getVelmoraPivraAPI(), nullptr);
  // A null out pointer is answered with an error even while the module is running, so the getter
  // has to check its argument before it writes through it.
  EXPECT_NE(getSessionManager(nullptr), 0);
  ASSERT_EQ(ShutDownTrilloRuntime(), 0);

  // A fresh pointer is used because sessionManager still holds the address from the full start.
  // Only a variable that begins as null can show that a getter which fails after shutdown hands
  // out nothing.
  ISessionManager* afterShutdown = nullptr;
  EXPECT_NE(getSessionManager(&afterShutdown), 0);
  EXPECT_EQ(afterShutdown, nullptr);
}

TEST(RuntimeLifecycle, SilentUpdateOfAMissingPackageFails) {
  // The update modules are enough here, as run() needs no session. The archive path points into
  // this process's scratch folder at a file that the test does not create, so run() has to answer
  // nonzero. The shutdown at the end leaves the runtime stopped for the next test.
  ASSERT_EQ(InitTrilloUpdateModules(), 0);
  ISilentUpdater* updater = nullptr;
  ASSERT_EQ(getSilentUpdater(&updater), 0);
  updater->setArchivePath((g_scratch.root + "/missing.zip").c_str());
  EXPECT_NE(updater->run(), 0);
  ShutDownTrilloRuntime();
}

TEST_F(RuntimeTest, DevicesTakeTheirIdsAndNamesFromTheProductTable) {
  // The kind alone is given, so the product id is read back from the device and looked up in the
  // product table. The test thus holds for whichever USB headset product is attached.
  const std::string path = Attach(DeviceKind::UsbHeadset);
  IDeviceEnumerator* enumerator = nullptr;
  ASSERT_EQ(deviceManager->enumerateDevicesByVendor(VLM_USB_VENDOR_ID, &enumerator), 0);
  IDevice* device = enumerator->next();
  ASSERT_NE(device, nullptr);
  // A null from next() marks the end of the enumeration, which proves that exactly one device has
  // this vendor. The device got from the enumerator stays usable after the enumerator is released,
  // because it carries a reference of its own.
  EXPECT_EQ(enumerator->next(), nullptr);
  enumerator->release();

  const Velmora::ProductInfo* product = Velmora::FindProduct(device->getProductId());
  ASSERT_NE(product, nullptr);
  EXPECT_EQ(product->kind, Velmora::ProductKind::UsbHeadset);
  EXPECT_EQ(device->getVendorId(), VLM_USB_VENDOR_ID);
  // The array has 201 elements but the calls are told 200. The last element therefore stays zero
  // from the initialiser, and building a string from the array finds an end even if the call were
  // to fill all 200.
  char16_t text[201] = {};
  ASSERT_EQ(device->getProductName(text, 200), 0);
  EXPECT_EQ(std::u16string(text), std::u16string(product->modelName));
  ASSERT_EQ(device->getDevicePath(text, 200), 0);
  EXPECT_EQ(Utf8(text), path);
  // A buffer that cannot hold the text gets nothing.
  EXPECT_EQ(device->getDevicePath(text, 3), 1);

  // The three version queries separate three cases: a kind this headset has gives 0, a known kind
  // it lacks (the base) gives not supported, and a number that is no kind at all, 9, gives invalid
  // argument. Callers can so tell a missing part from a wrong request.
  IHostCommand* hostCommand = nullptr;
  ASSERT_EQ(device->getHostCommand(&hostCommand), 0);
  char16_t version[25] = {};
  EXPECT_EQ(hostCommand->getFirmwareVersion(FirmwareVersion_Usb, version, 25), 0);
  EXPECT_EQ(hostCommand->getFirmwareVersion(FirmwareVersion_Base, version, 25), kTrilloNotSupported);
  EXPECT_EQ(hostCommand->getFirmwareVersion(9, version, 25), kTrilloInvalidArgument);

  // The same device is the same object whichever way it is found.
  IDevice* again = Device(path);
  EXPECT_EQ(again, device);
  // Two references are out at this point, one from the enumerator and one from the lookup by path,
  // although both pointers are equal. Each has to be given back once; after these two releases the
  // third has nothing left to return and must answer an error.
  again->release();
  device->release();
  EXPECT_NE(device->release(), 0) << "a reference given back twice is refused, not freed twice";
}

TEST_F(RuntimeTest, AttachingMakesTheFirstDeviceActiveAndDetachingMovesIt) {
  // The sink is registered before anything is attached, so it also hears of the first device. Its
  // log lines read "device", state and path for device changes, and "call", state, call id and
  // path for call states; an id of -1 stands where no call is concerned.
  SessionManagerSink sink;
  ASSERT_EQ(sessionManager->registerCallback(&sink), 0);
  const std::string first = Attach(DeviceKind::UsbHeadset);
  const std::string second = Attach(DeviceKind::BaseHeadset);
  EXPECT_TRUE(sink.log.WaitFor("device 1 " + first));
  EXPECT_TRUE(sink.log.WaitFor("call 32 -1 " + first)) << "the device change is also a call state";

  // Attaching a second device does not make it the active one, so the test has to select it. The
  // detach that follows then takes away the active device, which is the case that forces the
  // runtime to choose another.
  ASSERT_TRUE(control->SetActiveDevice(second).ok);
  EXPECT_TRUE(sink.log.WaitFor("device 1 " + second));

  ASSERT_TRUE(control->DetachDevice(second).ok);
  EXPECT_TRUE(sink.log.WaitFor("device 2 " + second));
  EXPECT_TRUE(sink.log.WaitFor("device 1 " + first)) << "the remaining device becomes active";
  // The active device is also asked for directly, which shows the runtime's present state and not
  // just what was reported. The answer carries a reference, given back once its path has been
  // compared.
  IDevice* active = nullptr;
  ASSERT_EQ(sessionManager->getActiveDevice(&active), 0);
  char16_t text[128] = {};
  active->getDevicePath(text, 128);
  EXPECT_EQ(Utf8(text), first);
  active->release();
  // The sink is a local object, so it has to be unregistered before the test returns; otherwise
  // the runtime would be left with a pointer into a stack frame that is gone.
  sessionManager->unregisterCallback(&sink);
}

TEST_F(RuntimeTest, HostSetsTheActiveDeviceByProductId) {
  // The product ids are fixed here because the host call below selects by product id and not by
  // path. With two different ids, 0xA101 and 0xA202, the choice is unambiguous.
  const std::string usb = Attach(DeviceKind::UsbHeadset, 0xA101);
  const std::string base = Attach(DeviceKind::BaseHeadset, 0xA202);
  EXPECT_EQ(host->setActiveDevice(0xA202), 0);
  EXPECT_EQ(host->setActiveDevice(0xBEEF), kTrilloInvalidArgument);
  // The list is in the order of attachment, so index 0 is the USB headset and index 1 the base. It
  // is read after the refused call with 0xBEEF, which shows that a refusal leaves the earlier
  // choice in place.
  const auto devices = control->Devices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_FALSE(devices[0].active);
  EXPECT_TRUE(devices[1].active);
  // The journal writes the product id in decimal, so 0xBEEF appears as 48879, and it notes the
  // refused request together with its result. A refused call thus leaves a trace as well as a
  // successful one.
  EXPECT_TRUE(control->WaitForJournal("set-active-device " + std::to_string(0xBEEF) + " result=3", 0));
}

TEST_F(RuntimeTest, ADeviceHandedOutStaysValidAfterItIsUnplugged) {
  const std::string path = Attach(DeviceKind::UsbHeadset);
  IDevice* device = Device(path);
  // The test holds a reference across the detach. The object then reports itself as neither
  // attached nor available and still hands out its listener, but an operation on that listener,
  // here ring, answers not available.
  ASSERT_TRUE(control->DetachDevice(path).ok);
  EXPECT_FALSE(device->isAttached());
  EXPECT_FALSE(device->isAvailable());
  IDeviceListener* listener = nullptr;
  ASSERT_EQ(device->getDeviceListener(&listener), 0);
  EXPECT_EQ(listener->ring(true), kTrilloNotAvailable);
  device->release();
  IDevice* gone = nullptr;
  // The lookup by path covers attached devices only. The old object could be used until its
  // release, yet no new reference to it can be had by the path once the device is detached.
  EXPECT_NE(deviceManager->getDevice(ToUtf16(path).c_str(), &gone), 0);
}

// The talk, reject and flash buttons ask the owner of a call; the softphone's answers move the
// call model, and the runtime reports every step to the session-manager sinks.
TEST_F(RuntimeTest, HeadsetButtonsDriveTheCallsOfASession) {
  // Two sinks watch from two sides. The session's sink gets what a button asks for, as "state",
  // request number and call id; the session manager's sink gets what has become of the call, as
  // "call", state, call id and device path.
  const std::string path = Attach(DeviceKind::UsbHeadset);
  SessionManagerSink runtimeSink;
  ASSERT_EQ(sessionManager->registerCallback(&runtimeSink), 0);
  ISession* session = nullptr;
  ASSERT_EQ(host->registerSession(u"Phone", 7000, &session), 0);
  CallSink sessionSink;
  ASSERT_EQ(session->registerCallback(&sessionSink), 0);
  ICallCommand* command = nullptr;
  ASSERT_EQ(session->getCallCommand(&command), 0);

  TestCall call(5);
  // The incoming call makes the runtime report state 7 and ring the headset. The ring state is
  // read back through the control face, because no sink line in this test tells when the ringing
  // stops.
  ASSERT_EQ(command->IncomingCall(&call, nullptr, 0, 0), 0);
  EXPECT_TRUE(runtimeSink.log.WaitFor("call 7 5 " + path));
  EXPECT_TRUE(control->Devices()[0].ringing);

  // Pressing talk only sends request 1 to the session; the call itself moves when the softphone
  // answers with AnsweredCall. Only then is state 6 reported and the ringing over, so code that
  // reacts to the button alone would run ahead of the call.
  ASSERT_TRUE(control->PressButton(path, Button::Talk).ok);
  EXPECT_TRUE(sessionSink.log.WaitFor("state 1 5")) << "talk on a ringing call asks to accept it";
  ASSERT_EQ(command->AnsweredCall(&call), 0);
  EXPECT_TRUE(runtimeSink.log.WaitFor("call 6 5 " + path));
  EXPECT_FALSE(control->Devices()[0].ringing);

  // The same button has two meanings that depend on the state of the call. HoldCall must be
  // reported before the second press: only a call known to be held turns flash from request 3,
  // hold, into request 4, resume.
  ASSERT_TRUE(control->PressButton(path, Button::Flash).ok);
  EXPECT_TRUE(sessionSink.log.WaitFor("state 3 5")) << "flash holds the active call";
  ASSERT_EQ(command->HoldCall(&call), 0);
  ASSERT_TRUE(control->PressButton(path, Button::Flash).ok);
  EXPECT_TRUE(sessionSink.log.WaitFor("state 4 5")) << "flash resumes the held call";
  ASSERT_EQ(command->ResumeCall(&call), 0);

  // The softphone gives no answer to the mute request, and the call stays active. The next talk
  // press therefore means request 2, end the call, where the same button meant accept while the
  // call was ringing.
  ASSERT_TRUE(control->PressButton(path, Button::Mute).ok);
  EXPECT_TRUE(sessionSink.log.WaitFor("state 11 5"));
  ASSERT_TRUE(control->PressButton(path, Button::Talk).ok);
  EXPECT_TRUE(sessionSink.log.WaitFor("state 2 5")) << "talk on the active call asks to end it";
  // Ending the last call gives two reports: state 8 for call 5 itself, then state 18 with the id
  // -1 for the runtime as a whole. The second depends on no other call being live.
  ASSERT_EQ(command->TerminateCall(&call), 0);
  EXPECT_TRUE(runtimeSink.log.WaitFor("call 8 5 " + path));
  EXPECT_TRUE(runtimeSink.log.WaitFor("call 18 -1 " + path)) << "no call is left";

  // The second call gets a new id, 6, so that lines left in the logs by call 5 cannot satisfy the
  // waits below.
  TestCall second(6);
  ASSERT_EQ(command->IncomingCall(&second, nullptr, 0, 0), 0);
  ASSERT_TRUE(control->PressButton(path, Button::Reject).ok);
  EXPECT_TRUE(sessionSink.log.WaitFor("state 23 6"));
  // A softphone that reports the call it connected as resumed: in progress, the ringing ends.
  ASSERT_EQ(command->ResumeCall(&second), 0);
  EXPECT_TRUE(runtimeSink.log.WaitFor("call 6 6 " + path));
  EXPECT_FALSE(control->Devices()[0].ringing);
  ASSERT_EQ(command->TerminateCall(&second), 0);

  // Call 5 was terminated above and is no longer in the call model, so ending it again is an
  // invalid argument and not a silent success. A null call gets the same result.
  EXPECT_EQ(command->TerminateCall(&call), kTrilloInvalidArgument) << "the call has ended already";
  EXPECT_EQ(command->AnsweredCall(nullptr), kTrilloInvalidArgument);
  EXPECT_TRUE(control->WaitForJournal("call-command Phone AnsweredCall call=5 result=0", 0));

  // The command and the session are references held by the test and are given back singly. Each
  // sink is unregistered where it was registered, the session's sink while the session is still
  // registered.
  command->release();
  session->unregisterCallback(&sessionSink);
  sessionManager->unregisterSession(session);
  session->release();
  sessionManager->unregisterCallback(&runtimeSink);
}

// The lines of the runtime's own log file that hold `part`.
std::vector<std::string> RuntimeLogLinesWith(const std::string& part) {
  // The file is opened afresh on each call, so the result reflects what has been written by then.
  // If the file does not exist, the first getline fails and the list is empty, which shows up as a
  // wrong count in the caller.
  std::ifstream in(Velmora::Platform::UserLogFolder() + "/Trillo.log");
  std::vector<std::string> found;
  for (std::string line; std::getline(in, line);) {
    // A part of the line is enough, as a log line may hold more than the message. The caller must
    // choose a text long enough to be unique, since it counts the lines found.
    if (line.find(part) != std::string::npos) found.push_back(line);
  }
  return found;
}

// A softphone that reports new calls without end: its session keeps at most 64 live calls, the
// refusals of a burst cost two log lines, other sessions are not affected, and ending the
// session's calls reports each of them and the idle runtime once.
TEST_F(RuntimeTest, ASessionsLiveCallsAreBoundedAndEndTogether) {
  const std::string path = Attach(DeviceKind::UsbHeadset);
  // The logger has to run before the burst, because the test later counts the two log lines about
  // the refusals in the runtime's log file.
  ASSERT_EQ(InitLogger(0, 0, 0, 0, 1), 0);
  SessionManagerSink runtimeSink;
  ASSERT_EQ(sessionManager->registerCallback(&runtimeSink), 0);
  ISession* flooding = nullptr;
  ISession* other = nullptr;
  ASSERT_EQ(host->registerSession(u"Flood", 7001, &flooding), 0);
  ASSERT_EQ(host->registerSession(u"Quiet", 7002, &other), 0);
  ICallCommand* floodCommand = nullptr;
  ICallCommand* otherCommand = nullptr;
  ASSERT_EQ(flooding->getCallCommand(&floodCommand), 0);
  ASSERT_EQ(other->getCallCommand(&otherCommand), 0);

  // This fills the session exactly to its bound. Each TestCall object ends with its pass through
  // the loop while the session goes on counting the call, so it is the id, not the object, that
  // tells calls apart.
  for (int id = 1; id <= 64; ++id) {
    TestCall call(id);
    ASSERT_EQ(floodCommand->IncomingCall(&call, nullptr, 0, 0), 0) << id;
  }
  // Ids 65 to 200 are 200 - 64 = 136 new calls beyond the bound. Each one must be refused, not
  // only the first, and the same number has to turn up in the log line checked below.
  for (int id = 65; id <= 200; ++id) {
    TestCall call(id);
    EXPECT_EQ(floodCommand->IncomingCall(&call, nullptr, 0, 0), kTrilloFailed) << id;
  }
  // A new object with the id 64 names a call that the session already has. It needs no further
  // place, so InsertCall succeeds even though the session is full.
  TestCall known(64);
  EXPECT_EQ(floodCommand->InsertCall(&known, nullptr), 0) << "a call the session has is only updated";
  TestCall quiet(9001);
  EXPECT_EQ(otherCommand->IncomingCall(&quiet, nullptr, 0, 0), 0) << "another session has its own bound";
  // 64 calls of the flooding session plus 1 of the other make 65. None of the 136 refused calls
  // may have left an entry behind.
  EXPECT_EQ(control->Calls().size(), 65u);

  // Room again: the burst is over and its count logged.
  ASSERT_EQ(floodCommand->TerminateCall(&known), 0);
  // Ending call 64 brings the session down to 63, so call 500 is the 64th and is accepted. This
  // first accepted new call after the refusals is what closes the burst.
  TestCall later(500);
  EXPECT_EQ(floodCommand->IncomingCall(&later, nullptr, 0, 0), 0);
  // One line opens the burst and one line sums it up, whatever the number of refusals; without
  // that limit the flood of calls would become a flood of log lines. Both are counted before the
  // logger is stopped.
  EXPECT_EQ(RuntimeLogLinesWith("The session Flood has 64 live calls, the most a session may have: new calls are refused").size(), 1u);
  EXPECT_EQ(RuntimeLogLinesWith("The session Flood was refused 136 new calls").size(), 1u);
  StopLogger();

  // Unregistering ends every call of the session, and only those.
  sessionManager->unregisterSession(flooding);
  // At this point the session holds call 500 and the calls 1 to 63, as 64 was ended above. Call
  // 500 is checked on its own and the loop covers the rest, 64 calls in all.
  EXPECT_TRUE(runtimeSink.log.WaitFor("call 8 500 " + path));
  for (int id = 1; id <= 63; ++id) EXPECT_TRUE(runtimeSink.log.WaitFor("call 8 " + std::to_string(id) + " " + path)) << id;
  // The only call left must be the one of the other session. As long as it lives the runtime is
  // not idle, so state 18 may not be reported for the end of the flooding session.
  const auto left = control->Calls();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].session, "Quiet");
  ASSERT_EQ(otherCommand->TerminateCall(&quiet), 0);
  EXPECT_TRUE(runtimeSink.log.WaitFor("call 8 9001 " + path));
  EXPECT_TRUE(runtimeSink.log.WaitFor("call 18 -1 " + path));
  // The wait just before makes sure that the idle line has arrived, and the count then shows that
  // there is no second one. A runtime that reported idle after each session, or after each call,
  // would fail here.
  EXPECT_EQ(runtimeSink.log.Count("call 18 -1 " + path), 1) << "idle only once the other session's call ended";

  floodCommand->release();
  otherCommand->release();
  flooding->release();
  sessionManager->unregisterSession(other);
  other->release();
  sessionManager->unregisterCallback(&runtimeSink);
}

// The virtual desktop session a plug-in reports and a media player's resume reach the journal.
TEST_F(RuntimeTest, VdiInfoAndMediaResumeAreJournalled) {
  // The record starts as all zero, so each text copied in is terminated and the fields left alone
  // are empty. Only property1 is filled to its last byte, to show that reading a field has to stop
  // at the field's size.
  VDIInfo info{};
  std::strcpy(info.kind, "Citrix");
  std::strcpy(info.user, "Ada Lovelace");
  std::strcpy(info.domain, "VLM");
  std::memset(info.property1, 'x', sizeof(info.property1));  // no terminator: cut at the field's end
  ASSERT_EQ(host->setVdiInfo(&info), 0);
  // The journal puts quotation marks round a value that contains a space, here the user name, and
  // leaves the others bare. Tests that look for a line have to write it in the same form.
  EXPECT_TRUE(control->WaitForJournal("vdi-info Citrix \"Ada Lovelace\" VLM", 0));
  // An empty record is accepted and journalled as "none", while a null pointer is refused. A
  // plug-in can so report that there is no virtual desktop session, which is not the same as a
  // wrong call.
  const VDIInfo none{};
  ASSERT_EQ(host->setVdiInfo(&none), 0);
  EXPECT_TRUE(control->WaitForJournal("vdi-info none", 0));
  EXPECT_EQ(host->setVdiInfo(nullptr), kTrilloInvalidArgument);

  ISession* session = nullptr;
  ASSERT_EQ(host->registerSession(u"iTunes", 2500, &session), 0);
  ASSERT_EQ(session->notifyMediaResume(1), 0);
  EXPECT_TRUE(control->WaitForJournal("media-resume iTunes 1", 0));
  // Unregistering ends the session in the runtime, but the test still holds its reference. That is
  // why the next call on the object is allowed and gets a proper answer; release() has to come
  // last.
  sessionManager->unregisterSession(session);
  EXPECT_EQ(session->notifyMediaResume(1), kTrilloNotAvailable) << "the session is gone";
  session->release();
}

TEST_F(RuntimeTest, CallManagerStateIsASnapshotOfTheCalls) {
  Attach(DeviceKind::UsbHeadset);
  ISession* session = nullptr;
  ASSERT_EQ(host->registerSession(u"Phone", 7000, &session), 0);
  ICallCommand* command = nullptr;
  ASSERT_EQ(session->getCallCommand(&command), 0);
  // Two calls are inserted and one is put on hold, so the snapshot must show an active call and a
  // count of exactly 1 held call at the same time.
  TestCall first(1), second(2);
  command->InsertCall(&first, nullptr);
  command->InsertCall(&second, nullptr);
  command->HoldCall(&second);

  ICallManagerState* state = nullptr;
  ASSERT_EQ(sessionManager->getCallManagerState(&state), 0);
  EXPECT_TRUE(state->hasActiveCall());
  EXPECT_EQ(state->numberOfHoldCalls(), 1);
  // Items are counted from 0 in the order of insertion: item(1) is the call with the id 2, the
  // held one, and item(2) is past the end and gives null. Callers can use either count() or the
  // null to stop.
  ICallList* list = nullptr;
  ASSERT_TRUE(state->getCalls(&list));
  ASSERT_EQ(list->count(), 2);
  EXPECT_EQ(list->item(1)->callId(), 2);
  EXPECT_FALSE(list->item(1)->isCallActive());
  EXPECT_EQ(list->item(2), nullptr);
  char16_t source[128] = {};
  ASSERT_TRUE(list->item(0)->getCallSource(source, 128));
  EXPECT_EQ(Utf8(source), "Phone");
  // A text that does not fit makes the call answer false, so four characters are too few for the
  // session id. The getters of a call report this by a bool, where those of a device use a result
  // code.
  char tooSmall[4] = {};
  EXPECT_FALSE(list->item(0)->getSessionId(tooSmall, 4));

  // Unregistering the session ends its calls; the snapshot taken before is unchanged.
  sessionManager->unregisterSession(session);
  EXPECT_EQ(list->count(), 2);
  EXPECT_TRUE(control->Calls().empty());
  // The list was obtained from the state, and only the state is released here. All reading of the
  // list is therefore done before this line.
  state->release();
  command->release();
  session->release();
}

// Injected failures: registerSession and getCallCommand answer the result with no object, for as
// many calls as asked, and the journal notes each refusal.
TEST_F(RuntimeTest, InjectedFailuresRefuseSessionsAndCallCommands) {
  // The arguments are the name of the call to fail, the result it shall answer and for how many
  // calls. A count of 1 fails the next call only; -1, used further down, fails them until the
  // failure is cleared.
  ASSERT_TRUE(control->InjectFailure("registerSession", 7, 1));
  // The pointer starts with a value that is not null and is not meant to be followed. Only so can
  // the test tell that a refused call sets it to null, and does not merely leave it as it was.
  ISession* session = reinterpret_cast<ISession*>(0x1);
  EXPECT_EQ(host->registerSession(u"Phone", 7000, &session), 7);
  EXPECT_EQ(session, nullptr);
  ASSERT_EQ(host->registerSession(u"Phone", 7000, &session), 0);  // only the next call
  ASSERT_NE(session, nullptr);

  ASSERT_TRUE(control->InjectFailure("getCallCommand", 5, -1));
  ICallCommand* command = reinterpret_cast<ICallCommand*>(0x1);
  EXPECT_EQ(session->getCallCommand(&command), 5);
  EXPECT_EQ(command, nullptr);
  EXPECT_EQ(session->getCallCommand(&command), 5);  // every call until cleared
  // Injecting the result 0 takes the failure away, and the same session then gives its command.
  // The failure had been laid over the call; the session itself was not damaged by it.
  ASSERT_TRUE(control->InjectFailure("getCallCommand", 0, -1));
  ASSERT_EQ(session->getCallCommand(&command), 0);
  ASSERT_NE(command, nullptr);

  const auto journal = control->Journal();
  // The counts follow from the calls above: one refused registration with result 7, and two
  // refused commands with result 5. Calls that succeeded add no line of this kind.
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "session-refused Phone 7000 7"), 1) << journal.size();
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "callcommand-refused Phone 5"), 2);
  // Three requests are turned down: a name that cannot be made to fail, a result of 100, which is
  // out of range, and a count of 0, which would mean no call at all.
  EXPECT_FALSE(control->InjectFailure("exit", 5, -1));
  EXPECT_FALSE(control->InjectFailure("registerSession", 100, -1));
  EXPECT_FALSE(control->InjectFailure("registerSession", 5, 0));
  command->release();
  sessionManager->unregisterSession(session);
  session->release();
}

// A sink that keeps the whole record of every call state it gets.
class RecordKeepingSink : public ICallEvents, public ISessionManagerEvents {
 public:
  // The whole argument record is copied, since the test reads several of its fields after the
  // callback has returned. Call requests and device changes are answered but not kept, so the
  // number of records equals the number of call states received.
  bool OnCallStateChanged(const CallStateEventArgs& args) override {
    std::lock_guard<std::mutex> guard(lock);
    records.push_back(args);
    return true;
  }
  bool OnCallRequest(const CallRequestEventArgs&) override { return true; }
  bool OnDeviceStateChanged(const DeviceStateEventArgs&) override { return true; }
  // The copy is made under the lock, so the caller can go through it while further callbacks add
  // to the original. A reference to the member would lose that protection as soon as the function
  // returned.
  std::vector<CallStateEventArgs> Records() {
    std::lock_guard<std::mutex> guard(lock);
    return records;
  }

 private:
  // Guards records, which is written from the runtime's callbacks and read by the test. Both
  // accesses in this class take it.
  std::mutex lock;
  std::vector<CallStateEventArgs> records;
};

// Raw call states carry the device event, the DTMF key, the call source and the device path asked
// for; without them, the line type, the owning session and the active device.
TEST_F(RuntimeTest, RawCallStatesCarryTheDetailsAsked) {
  const std::string path = Attach(DeviceKind::UsbHeadset);
  ISession* session = nullptr;
  ASSERT_EQ(host->registerSession(u"Phone", 1700, &session), 0);
  RecordKeepingSink sink;
  // The same sink is registered with the session and with the session manager. Three states are
  // raised and exactly 3 records are expected below, so a raised state must not reach this sink
  // twice.
  ASSERT_EQ(session->registerCallback(&sink), 0);
  ASSERT_EQ(sessionManager->registerCallback(&sink), 0);

  // The source has a flag of its own, hasSource, beside the text, and the device path further down
  // has one as well. Setting the text without the flag is not shown to have an effect, so both are
  // set together.
  CallStateDetails dtmf;
  dtmf.deviceEvent = 1;
  dtmf.dtmf = "7";
  dtmf.hasSource = true;
  dtmf.source = "NEC SP350";
  ASSERT_TRUE(control->RaiseCallState("Phone", 22, 5, dtmf));
  // No details are passed, so this record shows the defaults: device event 0, a first property
  // named "LineType" instead of "DTMFKey", and the session's name as the call source.
  ASSERT_TRUE(control->RaiseCallState("Phone", 8, 5));
  CallStateDetails removed;
  // This path belongs to no attached device. It has to appear in the record unchanged although
  // another device is active, as is needed to report on a device that has already gone.
  removed.hasDevicePath = true;
  removed.devicePath = "\\?\\hid#vid_1f4b&pid_a101#gone";
  ASSERT_TRUE(control->RaiseCallState("", 34, 0, removed));
  // The states are delivered apart from the calls that raise them, so the test waits for delivery
  // to finish before it takes its copy of the records.
  ASSERT_TRUE(control->WaitForEvents(kWaitMs));

  const auto records = sink.Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].callState, 22);
  EXPECT_EQ(records[0].deviceEvent, 1);
  EXPECT_STREQ(records[0].properties[0].name, "DTMFKey");
  EXPECT_STREQ(records[0].properties[0].value, "7");
  EXPECT_EQ(Utf8(records[0].callSource), "NEC SP350");
  // The first state named no device path, and the record carries that of the attached headset, the
  // active device. Details left out are filled in one by one, not all or nothing.
  EXPECT_EQ(Utf8(records[0].devicePath), path);
  EXPECT_EQ(records[1].deviceEvent, 0);
  EXPECT_STREQ(records[1].properties[0].name, "LineType");
  EXPECT_EQ(Utf8(records[1].callSource), "Phone");
  EXPECT_EQ(records[2].callState, 34);
  EXPECT_EQ(Utf8(records[2].devicePath), removed.devicePath);

  CallStateDetails tooLong;
  // A key text of 64 characters is refused and not cut short, so nobody receives a part of what
  // was asked for.
  tooLong.dtmf = std::string(64, '1');
  EXPECT_FALSE(control->RaiseCallState("Phone", 22, 5, tooLong));
  sessionManager->unregisterCallback(&sink);
  session->unregisterCallback(&sink);
  sessionManager->unregisterSession(session);
  session->release();
}

TEST_F(RuntimeTest, MakeCallAsksTheDefaultSoftphone) {
  // The two sessions are registered in different ways: the web client by name alone, the phone
  // through the host with an id as well. The web client places the call, and the request has to
  // come out at the phone's sink.
  ISession* web = nullptr;
  ISession* phone = nullptr;
  ASSERT_EQ(sessionManager->registerSession(u"web client", &web), 0);
  ASSERT_EQ(host->registerSession(u"Phone", 7000, &phone), 0);
  CallSink phoneSink;
  phone->registerCallback(&phoneSink);
  ICallCommand* command = nullptr;
  ASSERT_EQ(web->getCallCommand(&command), 0);

  // The contact gives its data through virtual getters, and the setters do nothing. One getter
  // answers null and several answer an empty text, so the runtime has to cope with both. The
  // expected line "request 555 Ann" is made from getPhone and getName.
  class Person : public IContact {
   public:
    const char16_t* getName() override { return u"Ann"; }
    void setName(const char16_t*) override {}
    const char16_t* getFriendlyName() override { return u""; }
    void setFriendlyName(const char16_t*) override {}
    int getId() override { return 0; }
    void setId(int) override {}
    const char16_t* getSipUri() override { return u""; }
    void setSipUri(const char16_t*) override {}
    const char16_t* getPhone() override { return u"555"; }
    void setPhone(const char16_t*) override {}
    const char16_t* getEmail() override { return u""; }
    void setEmail(const char16_t*) override {}
    const char16_t* getWorkPhone() override { return nullptr; }
    void setWorkPhone(const char16_t*) override {}
    const char16_t* getMobilePhone() override { return u""; }
    void setMobilePhone(const char16_t*) override {}
    const char16_t* getHomePhone() override { return u""; }
    void setHomePhone(const char16_t*) override {}
  } person;
  EXPECT_EQ(command->MakeCall(&person), 0);
  EXPECT_TRUE(phoneSink.log.WaitFor("request 555 Ann"));

  phone->unregisterCallback(&phoneSink);
  // With the phone gone, the web client is the only session left, and it does not count as a
  // softphone to dial with. The same command object, with the same contact, then answers not
  // supported.
  sessionManager->unregisterSession(phone);
  EXPECT_EQ(command->MakeCall(&person), kTrilloNotSupported) << "no softphone is left to dial";
  command->release();
  sessionManager->unregisterSession(web);
  web->release();
  phone->release();
}

TEST_F(RuntimeTest, WearStateReachesTheListenerTheDeviceEventsAndTheSessionManager) {
  const std::string path = Attach(DeviceKind::UsbHeadset);
  SessionManagerSink runtimeSink;
  ListenerSink listenerSink;
  // This face has its own callback type, so a small sink is defined on the spot. It writes one
  // line per report into its log, which the test can then wait on.
  struct : IDeviceEventsExtCallback {
    void onBatteryLevelChanged(int level) override { log.Add("battery " + std::to_string(level)); }
    void onHeadsetStateChanged(const HeadsetStateEventArgs& args) override {
      log.Add("state " + std::to_string(args.state));
    }
    EventLog log;
  } extSink;
  ASSERT_EQ(sessionManager->registerCallback(&runtimeSink), 0);
  IDevice* device = Device(path);
  IDeviceListener* listener = nullptr;
  ASSERT_EQ(device->getDeviceListener(&listener), 0);
  listener->registerCallback(&listenerSink);
  // The extended events are reached in two steps: from the device to its events, and from those to
  // the interfaces object that hands out the extended face. The latter answers with a bool, not
  // with a result code.
  IDeviceEvents* events = nullptr;
  ASSERT_EQ(device->getDeviceEvents(&events), 0);
  IDeviceEventsExt* eventsExt = nullptr;
  ASSERT_TRUE(events->getInterfaces()->getDeviceEventsExt(&eventsExt));
  eventsExt->registerCallback(&extSink);

  // One change of wearing state is reported on three faces, each with numbers of its own: putting
  // on is 16, 13 and 6, taking off is 17, 14 and 7. The numbers of one face must not be compared
  // with those of another.
  ASSERT_TRUE(control->Don(path).ok);
  ASSERT_TRUE(control->Doff(path).ok);
  EXPECT_TRUE(runtimeSink.log.WaitFor("call 16 -1 " + path));
  EXPECT_TRUE(runtimeSink.log.WaitFor("call 17 -1 " + path));
  EXPECT_TRUE(listenerSink.log.WaitFor("headset 13"));
  EXPECT_TRUE(listenerSink.log.WaitFor("headset 14"));
  EXPECT_TRUE(extSink.log.WaitFor("state 6"));
  EXPECT_TRUE(extSink.log.WaitFor("state 7"));

  // The request itself succeeds, yet it may not cause a report, as the headset is off already.
  // Waiting until all events are delivered comes first; a count taken earlier could miss a late
  // second report.
  ASSERT_TRUE(control->Doff(path).ok);
  ASSERT_TRUE(control->WaitForEvents(kWaitMs));
  EXPECT_EQ(runtimeSink.log.Count("call 17 -1 " + path), 1) << "taking off a headset that is off changes nothing";

  listener->unregisterCallback(&listenerSink);
  eventsExt->unregisterCallback(&extSink);
  sessionManager->unregisterCallback(&runtimeSink);
  device->release();
}

TEST_F(RuntimeTest, BaseStatesReachTheListenerOfDevicesWithABase) {
  const std::string base = Attach(DeviceKind::BaseHeadset);
  const std::string usb = Attach(DeviceKind::UsbHeadset);
  IDevice* device = Device(base);
  IDeviceListener* listener = nullptr;
  device->getDeviceListener(&listener);
  ListenerSink sink;
  listener->registerCallback(&sink);
  // The base first loses its headset and then gets it back, giving 19 and then 18. The path at the
  // end of each line shows that the report belongs to the base and not to the other device
  // attached.
  ASSERT_TRUE(control->SetBaseState(base, BASE_STATE_CHANGE_HEADSET_DISCONNECTED).ok);
  ASSERT_TRUE(control->SetBaseState(base, BASE_STATE_CHANGE_HEADSET_CONNECTED).ok);
  EXPECT_TRUE(sink.log.WaitFor("base 19 " + base));
  EXPECT_TRUE(sink.log.WaitFor("base 18 " + base));
  // A request that the device cannot take fails with a sentence in error. Only a part of it is
  // compared, so that the rest of the wording may name the device.
  const ControlResult refused = control->SetBaseState(usb, BASE_STATE_CHANGE_HEADSET_DISCONNECTED);
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.error.find("has no base"), std::string::npos) << refused.error;
  listener->unregisterCallback(&sink);
  device->release();
}

TEST_F(RuntimeTest, MuteSetThroughTheHostCommandIsReportedBackOnce) {
  const std::string path = Attach(DeviceKind::UsbHeadset);
  IDevice* device = Device(path);
  IDeviceEvents* events = nullptr;
  device->getDeviceEvents(&events);
  struct : IDeviceEventsCallback {
    void onTalkButtonPressed(const DeviceEventArgs&) override { log.Add("talk"); }
    void onButtonPressed(const DeviceEventArgs& args) override { log.Add("button " + std::to_string(args.eventType)); }
    void onMuteStateChanged(const DeviceEventArgs& args) override { log.Add("mute " + std::to_string(args.mute)); }
    void onAudioStateChanged(const DeviceEventArgs&) override { log.Add("audio"); }
    void onFlashButtonPressed(const DeviceEventArgs&) override { log.Add("flash"); }
    void onSmartButtonPressed(const DeviceEventArgs&) override { log.Add("smart"); }
    EventLog log;
  } sink;
  events->registerCallback(&sink);
  IHostCommand* hostCommand = nullptr;
  device->getHostCommand(&hostCommand);
  // The extended commands are a second interface on the same object, reached by a cast. The cast
  // gives null if the object does not have it, so the result is checked before use.
  auto* ext = dynamic_cast<IHostCommandExt*>(hostCommand);
  ASSERT_NE(ext, nullptr);
  // Muting twice has to succeed both times but change the state only once. The second call finds
  // the headset muted already and must not lead to another report.
  EXPECT_EQ(ext->setMuteHeadset(true), 0);
  EXPECT_EQ(ext->setMuteHeadset(true), 0);
  EXPECT_TRUE(sink.log.WaitFor("mute 1"));
  bool muted = false;
  EXPECT_EQ(hostCommand->getMute(&muted), 0);
  EXPECT_TRUE(muted);
  // The talk press comes after both mute calls and serves as a later event. Once delivery has
  // finished and it is in the log, the count of 1 for the mute line can be relied on. The press
  // itself must also arrive just once.
  ASSERT_TRUE(control->PressButton(path, Button::Talk).ok);
  ASSERT_TRUE(control->WaitForEvents(kWaitMs));
  EXPECT_EQ(sink.log.Count("mute 1"), 1);
  EXPECT_EQ(sink.log.Count("talk"), 1);
  events->unregisterCallback(&sink);
  device->release();
}

TEST_F(RuntimeTest, AdapterReportsItsConnectedHeadset) {
  // The adapter is attached with a headset already connected, product 0xA301, which reports
  // through the adapter's own connected-device face and not as a second device.
  const std::string path = Attach(DeviceKind::BluetoothAdapter, 0xA401, 0xA301);
  IDevice* device = Device(path);
  IDeviceExtensionProvider* provider = device->getExtensionProvider();
  ASSERT_NE(provider, nullptr);
  auto* ext = dynamic_cast<IDeviceExt*>(provider->getDeviceBaseExt(device, 0));
  ASSERT_NE(ext, nullptr);

  struct : IConnectedDeviceCallback {
    void onConnected(IConnectedDeviceRef** reference) override { Keep(reference, "connected"); }
    void onDisconnected(IConnectedDeviceRef** reference) override { Keep(reference, "disconnected"); }
    void onHeadsetStateChanged(const HeadsetStateEventArgs& args) override {
      log.Add("state " + std::to_string(args.state));
    }
    void onMuteStateChanged(const DeviceEventArgs&) override {}
    void onBatteryLevelChanged(int) override {}
    void onButtonPressed(const DeviceEventArgs&) override {}
    // The reference is duplicated because the test uses it long after the callback has ended. A
    // reference kept from an earlier report is released first, so at most one is held at a time
    // and a single release at the end is enough.
    void Keep(IConnectedDeviceRef** reference, const char* what) {
      std::lock_guard<std::mutex> lock(m_lock);
      if (last != nullptr) last->release();
      last = (*reference)->duplicate();
      parent = last->getParentDevice();
      // The line is logged last, after last and parent have been set. The test reads both members
      // as soon as its wait sees the line, so logging earlier would let it read old values.
      log.Add(what);
    }
    std::mutex m_lock;
    IConnectedDeviceRef* last = nullptr;
    IDevice* parent = nullptr;
    EventLog log;
  } sink;
  ASSERT_EQ(ext->registerConnectedDeviceCallback(&sink), 0);
  // The headset was connected before the callback was registered, so the test asks for the present
  // state. The answer arrives as an onConnected report, in the same way as a later connection
  // would.
  ASSERT_EQ(ext->queryConnectedDevices(), 0);
  ASSERT_TRUE(sink.log.WaitFor("connected"));
  EXPECT_EQ(sink.parent, device) << "the parent is the very device the manager hands out";

  IConnectedDeviceList* list = nullptr;
  ASSERT_EQ(ext->getConnectedDevices(&list), 0);
  ASSERT_EQ(list->count(), 1);
  // The list is walked with next() and holds a single headset. Its id and name are read before the
  // list is released, and the name must be the one in the product table for 0xA301, not that of
  // the adapter.
  IConnectedDeviceInfo* info = list->next();
  EXPECT_EQ(info->getProductId(), 0xA301);
  char16_t name[256] = {};
  ASSERT_EQ(info->getName(name, 256), 0);
  EXPECT_EQ(std::u16string(name), std::u16string(Velmora::FindProduct(0xA301)->modelName));
  list->release();

  // The battery of an adapter is that of the headset it carries.
  IBatteryWatcher* watcher = getVelmoraPivraAPI()->getBatteryWatcher();
  // The query answers 1 when there is battery data and 0 when there is none, unlike the calls
  // whose 0 means success. After the headset is disconnected the same path gives 0, although the
  // adapter is still attached.
  BatteryInfo battery{};
  EXPECT_EQ(watcher->queryBatteryInfo(ToUtf16(path).c_str(), battery, nullptr), 1);
  EXPECT_EQ(battery.percent, 100);

  ASSERT_TRUE(control->DisconnectHeadset(path).ok);
  ASSERT_TRUE(sink.log.WaitFor("disconnected"));
  EXPECT_EQ(watcher->queryBatteryInfo(ToUtf16(path).c_str(), battery, nullptr), 0);
  // A headset that left can still be looked up through its reference, to be told apart.
  IConnectedDeviceInfo* departed = nullptr;
  ASSERT_EQ(ext->getConnectedDevice(sink.last, &departed), 0);
  // The two questions are kept apart: matches() says whether the reference means this headset, and
  // isConnected() whether it is connected now. For a headset that has left, the first is true and
  // the second false.
  IConnectedDevice* headset = departed->getConnectedDevice();
  EXPECT_TRUE(headset->matches(sink.last));
  EXPECT_FALSE(headset->isConnected(sink.last));
  headset->release();
  departed->release();
  sink.last->release();
  ext->unregisterConnectedDeviceCallback(&sink);
  device->release();

  const ControlResult refused = control->ConnectHeadset(path, 0xA105, "");
  EXPECT_FALSE(refused.ok) << "a USB headset cannot connect through an adapter";
}

TEST_F(RuntimeTest, BatteryChangesReachTheWatcherListeners) {
  const std::string path = Attach(DeviceKind::BaseHeadset);
  struct : IBatteryWatcherListener {
    void OnBatteryEvent() override { log.Add("battery"); }
    EventLog log;
  } sink;
  IBatteryWatcher* watcher = getVelmoraPivraAPI()->getBatteryWatcher();
  ASSERT_EQ(watcher->addListener(&sink), 0);
  // The fields set here are those compared below. Talk time comes with its own flag, hasTalkTime,
  // so that a time of 0 minutes can be told from an unknown one.
  BatterySpec spec;
  spec.level = 2;
  spec.chargeState = 4;
  spec.hasTalkTime = true;
  spec.talkTimeMinutes = 95;
  ASSERT_TRUE(control->SetBattery(path, spec).ok);
  // The listener's callback has no arguments: it says that something changed, not what or where.
  // The values therefore have to be fetched with a query by path afterwards.
  EXPECT_TRUE(sink.log.WaitFor("battery"));
  BatteryInfo info{};
  ASSERT_EQ(watcher->queryBatteryInfo(ToUtf16(path).c_str(), info, nullptr), 1);
  EXPECT_EQ(info.level, 2);
  EXPECT_EQ(info.chargeState, 4);
  EXPECT_EQ(info.talkTimeMinutes, 95);
  EXPECT_EQ(info.hasTalkTime, 1);
  EXPECT_EQ(watcher->queryBatteryInfo(u"/no/such/device", info, nullptr), 0);
  watcher->removeListener(&sink);
}

TEST_F(RuntimeTest, ProcessWatchersSeeStartsAndEnds) {
  // The watcher is a plain function pointer without a context argument that could lead back to the
  // test. A static log is what such a function can reach, and it also outlives the test.
  static EventLog watched;
  struct Watch {
    static void Callback(int event, const char16_t* name, int processId, void* reserved) {
      watched.Add(Utf8(name) + " " + std::to_string(event) + " " + std::to_string(processId) +
                  (reserved != nullptr ? " reserved" : ""));
    }
  };
  int first = 0;
  int second = 0;
  // Two processes are started whose names differ only in case, before the watcher is added. One
  // watcher has to report both, told apart only by their ids.
  ASSERT_TRUE(control->StartProcess("CLMgr", &first).ok);
  ASSERT_TRUE(control->StartProcess("clmgr", &second).ok);
  EXPECT_NE(first, second) << "each process has its own id";
  ASSERT_EQ(host->addProcessWatcher(u"CLMgr", &Watch::Callback), 0);
  ASSERT_TRUE(control->WaitForEvents(kWaitMs));
  // Each process already running is reported, any letter case, under the name the watcher gave.
  EXPECT_EQ(watched.Count("CLMgr 0 " + std::to_string(first)), 1);
  EXPECT_EQ(watched.Count("CLMgr 0 " + std::to_string(second)), 1);
  // Ending by id affects the first process only. Event 1 marks an end, as 0 marks a running or
  // starting process, and a second attempt with the same id must fail.
  ASSERT_TRUE(control->StopProcessById(first).ok);
  EXPECT_TRUE(watched.WaitFor("CLMgr 1 " + std::to_string(first)));
  EXPECT_FALSE(control->StopProcessById(first).ok) << "that process has ended";

  // The empty name is a process that always runs.
  ASSERT_EQ(host->addProcessWatcher(u"", &Watch::Callback), 0);
  EXPECT_TRUE(watched.WaitFor(" 0 0"));

  ASSERT_EQ(host->removeProcessWatcher(u"CLMgr", &Watch::Callback), 0);
  // Ending by name also ignores the case and ends the second process. Its end is not reported,
  // because the watcher for that name was removed before; waiting for all events first makes the
  // zero count meaningful.
  ASSERT_TRUE(control->StopProcess("CLMGR").ok);
  ASSERT_TRUE(control->WaitForEvents(kWaitMs));
  EXPECT_EQ(watched.Count("CLMgr 1 " + std::to_string(second)), 0) << "a removed watcher hears nothing more";
  EXPECT_FALSE(control->StopProcess("CLMgr").ok) << "no such process runs any more";
  // A part of a line is searched for here, since the word would stand at the end of a longer line.
  // The other counts in this test give the whole line.
  EXPECT_EQ(watched.Count(" reserved", LineLog::Match::Part), 0) << "the fourth value is always null";
  host->removeProcessWatcher(u"", &Watch::Callback);
}

// A sink may call back into the runtime from its callback, also to unregister itself, because no
// callback is delivered while the runtime holds its lock.
TEST_F(RuntimeTest, CallbacksMayCallBackIntoTheRuntime) {
  SessionManagerSink sink;
  ListenerSink listenerSink;
  IDeviceListener* registeredOn = nullptr;
  // The callback does what a real client might do: it asks for the active device, registers a
  // listener, takes a snapshot of the calls and finally unregisters itself. If the runtime kept
  // its lock during delivery, the first of these calls could already block.
  sink.onDevice = [&](const DeviceStateEventArgs& args) {
    if (args.state != DeviceState_Added) return;
    IDevice* active = nullptr;
    ASSERT_EQ(sessionManager->getActiveDevice(&active), 0);
    ASSERT_EQ(active->getDeviceListener(&registeredOn), 0);
    registeredOn->registerCallback(&listenerSink);
    active->release();
    ICallManagerState* state = nullptr;
    sessionManager->getCallManagerState(&state);
    state->release();
    // The sink unregisters from inside its own callback. Unregistration otherwise waits for a
    // running callback to end, as the next test shows; here that would be a wait for itself, so
    // this case must return at once.
    sessionManager->unregisterCallback(&sink);
  };
  ASSERT_EQ(sessionManager->registerCallback(&sink), 0);
  const std::string first = Attach(DeviceKind::UsbHeadset);
  ASSERT_TRUE(sink.log.WaitFor("device 1 " + first));
  ASSERT_TRUE(control->WaitForEvents(kWaitMs)) << "the callback has registered the listener";
  // The volume press proves that the listener registered inside the callback really is in place.
  // Only after the preceding wait is that certain, as the sink's log line alone does not show that
  // its callback has finished.
  ASSERT_TRUE(control->PressButton(first, Button::VolumeUp).ok);
  EXPECT_TRUE(listenerSink.log.WaitFor("button 1"));

  const std::string second = Attach(DeviceKind::UsbHeadset);
  // Making the second device active would give a "device 1" line to a sink that is still
  // registered. None may appear, so unregistering from within a callback has to hold for later
  // events.
  ASSERT_TRUE(control->SetActiveDevice(second).ok);
  ASSERT_TRUE(control->WaitForEvents(kWaitMs));
  EXPECT_EQ(sink.log.Count("device 1 " + second), 0) << "the sink unregistered itself in its first callback";
  registeredOn->unregisterCallback(&listenerSink);
}

// Once unregistration has returned, the caller may free its sink: a callback that was running
// has ended, however long it took.
TEST_F(RuntimeTest, UnregisteringWaitsForARunningCallbackHoweverLong) {
  // Two promises order the threads: entered tells the test that the callback is running, and
  // release lets the callback go on. No sleeping is needed to bring about the overlap.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released(release.get_future());
  std::atomic<bool> finished{false};
  // The sink lives on the heap so that it can be freed at a chosen moment, straight after
  // unregistration, while the runtime is still at work.
  auto sink = std::make_unique<SessionManagerSink>();
  sink->onDevice = [&](const DeviceStateEventArgs& args) {
    if (args.state != DeviceState_Added) return;
    entered.set_value();
    released.wait();
    finished = true;
  };
  ASSERT_EQ(sessionManager->registerCallback(sink.get()), 0);
  Attach(DeviceKind::UsbHeadset);
  // Without this wait, unregistration might run before the callback had started. It would then
  // return at once and the test would prove nothing.
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);

  // Unregistration blocks, so it runs on a thread of its own; launch::async rules out that it is
  // put off until get() is called. The flag is copied before the sink is freed and shows whether
  // the callback had ended when the call returned.
  auto unregistering = std::async(std::launch::async, [&] {
    const int result = sessionManager->unregisterCallback(sink.get());
    const bool callbackOver = finished;
    sink.reset();  // what a caller does once unregistration has returned
    return result == 0 && callbackOver;
  });
  // Longer than the runtime's warning time: unregistration still has not returned.
  EXPECT_EQ(unregistering.wait_for(std::chrono::milliseconds(3000)), std::future_status::timeout);
  // Now the callback can end, which sets finished and in turn lets unregistration return. The
  // order matters: the check that unregistration was still waiting has to be made before this
  // line.
  release.set_value();
  ASSERT_EQ(unregistering.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
  EXPECT_TRUE(unregistering.get());
  EXPECT_TRUE(control->WaitForEvents(kWaitMs));
}

TEST_F(RuntimeTest, SoundscapeRequestsAndStatesAreRelayed) {
  // One sink covers requests to change playback, reports of the playing state and theme downloads.
  // Each gets its own word in the log, so that equal numbers from different callbacks cannot be
  // confused.
  struct : ISessionManagerIntSoundscapeEvents {
    void onSoundscapeChangePlayingState(const SoundscapeStateEventArgs& args) override {
      log.Add("request " + std::to_string(args.state));
    }
    void onSoundscapeStateChanged(const SoundscapeStateEventArgs& args) override {
      log.Add("state " + std::to_string(args.state));
    }
    void onSoundscapeThemeDownloadState(const SoundscapeStateEventArgs& args) override {
      log.Add("download " + std::to_string(args.state));
    }
    void onSoundscapeThemeChanged(const SoundscapeStateEventArgs&) override { log.Add("theme"); }
    EventLog log;
  } sink;
  ASSERT_EQ(host->registerSoundscapeCallback(&sink), 0);
  sessionManager->setClientState(3, 0);  // the tray asks to play
  sessionManager->setClientState(4, 1);  // the player reports it plays
  // Two of the triggers come in through the session manager, as from a client, and two through the
  // control face. All of them must reach the same registered sink.
  ASSERT_TRUE(control->SoundscapeThemeDownload(1).ok);
  ASSERT_TRUE(control->RequestSoundscapePlayback(false).ok);
  EXPECT_TRUE(sink.log.WaitFor("request 0"));
  EXPECT_TRUE(sink.log.WaitFor("state 1"));
  EXPECT_TRUE(sink.log.WaitFor("download 1"));
  EXPECT_TRUE(sink.log.WaitFor("request 1"));
  // Play time is not relayed to the sink but written to the journal, where 1500.0 appears as 1500.
  // A negative time is refused.
  EXPECT_EQ(host->reportSoundscapePlayTime(1500.0), 0);
  EXPECT_EQ(host->reportSoundscapePlayTime(-1.0), kTrilloInvalidArgument);
  EXPECT_TRUE(control->WaitForJournal("soundscape-play-time 1500", 0));
  EXPECT_TRUE(control->WaitForJournal("client-state 4 1", 0));
  host->unregisterSoundscapeCallback(&sink);
}

TEST_F(RuntimeTest, PreferencesAreReadAndWrittenThroughTheRuntime) {
  IUserPreference* preference = nullptr;
  ASSERT_EQ(sessionManager->getUserPreference(&preference), 0);
  // This listener gets changes in two forms: a single configuration key by name, and the user
  // preferences as one whole record. The doff action is read from the record, the run mode is
  // known by its key.
  struct : IConfigurationChangedListener {
    void OnConfigurationChanged(const char* key) override { log.Add(std::string("configuration ") + key); }
    void OnUserPreferencesChanged(const UserPreferencesRecord& record) override {
      log.Add("doff " + Utf8(record.doffAction));
    }
    void OnDeviceConfigurationChanged(const char16_t*) override {}
    EventLog log;
  } sink;
  ASSERT_EQ(configuration->addConfigurationChangedListener(&sink), 0);
  struct : ISessionManagerEventsExt {
    void onPluginStateChanged(const PluginStateEventArgs&) override {}
    void onCallControlChanged(bool enabled) override {
      log.Add(std::string("call control ") + (enabled ? "on" : "off"));
    }
    void onDefaultSoftphoneChanged(int pluginId) override { log.Add("default " + std::to_string(pluginId)); }
    EventLog log;
  } extSink;
  ASSERT_EQ(host->registerCallbackExt(&extSink), 0);

  // A valid value has to show up in the getter and in the listener's record. The refused value
  // "asleep" afterwards must leave "busy" in place, so the check of a value comes before it is
  // stored.
  EXPECT_EQ(preference->setDoffAction(u"busy"), 0);
  EXPECT_EQ(Utf8(preference->getDoffAction()), "busy");
  EXPECT_TRUE(sink.log.WaitFor("doff busy"));
  EXPECT_EQ(preference->setDoffAction(u"asleep"), kTrilloInvalidArgument);
  EXPECT_EQ(Utf8(preference->getDoffAction()), "busy");
  EXPECT_EQ(preference->setDefaultSoftphone(2900), 0);
  EXPECT_EQ(preference->getDefaultSoftphone(), 2900);
  EXPECT_TRUE(extSink.log.WaitFor("default 2900"));

  // The control face takes the value as text, while the configuration answers with a bool. The
  // change also reaches the extended session manager callback, which was registered through the
  // host.
  ASSERT_TRUE(control->SetUserPreference("callControl", "false").ok);
  EXPECT_FALSE(configuration->isCallControlEnabled());
  EXPECT_TRUE(extSink.log.WaitFor("call control off"));
  ASSERT_TRUE(control->SetRunMode(2).ok);
  EXPECT_EQ(configuration->getRunMode(), 2);
  EXPECT_TRUE(sink.log.WaitFor("configuration runMode"));

  // Call control and run mode are put back so that the changed values do not outlast this test.
  // The listeners are removed after that, while both sinks still exist.
  ASSERT_TRUE(control->SetUserPreference("callControl", "true").ok);
  ASSERT_TRUE(control->SetRunMode(0).ok);
  configuration->removeConfigurationChangedListener(&sink);
  host->unregisterCallbackExt(&extSink);
}

TEST_F(RuntimeTest, UpdateStateAndNoticesReachTheDesktopProgram) {
  IUpdateRequester* requester = nullptr;
  ASSERT_EQ(getUpdateRequester(&requester), 0);
  INotificationManager* notifications = nullptr;
  ASSERT_EQ(getNotificationManager(&notifications), 0);
  // One object implements both listener types, so it is added in two places and has to be removed
  // from both. All its reports share a single log.
  struct : INotificationManagerIntEvents, IUpdateNotifierListener {
    void onFirmwareUpdateStarting() override { log.Add("starting"); }
    void onFirmwareUpdateEnded() override { log.Add("ended"); }
    void ReceiveNotification(const char16_t** text) override { log.Add("notice " + Utf8(*text)); }
    EventLog log;
  } sink;
  notifications->addListener(&sink);
  IUpdateNotifier* notifier = getVelmoraPivraAPI()->getUpdateNotifier();
  notifier->addListener(&sink);

  EXPECT_FALSE(requester->isAnyUpdateRunning());
  // There are two ways to make an update count as running: the firmware update notices and the
  // direct mark. Both must be seen by isAnyUpdateRunning(), and each is ended before the other is
  // tried or the test goes on.
  ASSERT_TRUE(control->FirmwareUpdateStarting().ok);
  EXPECT_TRUE(requester->isAnyUpdateRunning());
  ASSERT_TRUE(control->FirmwareUpdateEnded().ok);
  ASSERT_TRUE(control->MarkUpdateRunning(true).ok);
  EXPECT_TRUE(requester->isAnyUpdateRunning());
  ASSERT_TRUE(control->MarkUpdateRunning(false).ok);
  ASSERT_TRUE(control->NotifyUpdate("multiple").ok);
  EXPECT_TRUE(sink.log.WaitFor("starting"));
  EXPECT_TRUE(sink.log.WaitFor("ended"));
  EXPECT_TRUE(sink.log.WaitFor("notice multiple"));

  // The answer is a number and not a bool: 0 means that shutdown is free, and the blocked state is
  // only promised to be nonzero. The block is lifted again before the listeners are removed.
  EXPECT_EQ(getVelmoraPivraAPI()->isShutdownBlocked(), 0);
  ASSERT_TRUE(control->SetShutdownBlocked(true).ok);
  EXPECT_NE(getVelmoraPivraAPI()->isShutdownBlocked(), 0);
  ASSERT_TRUE(control->SetShutdownBlocked(false).ok);
  notifications->removeListener(&sink);
  notifier->removeListener(&sink);
}

TEST_F(RuntimeTest, DeviceStatusAndListenerRequestsAreRecorded) {
  const std::string path = Attach(DeviceKind::UsbHeadset);
  IDevice* device = Device(path);
  IDeviceListener* listener = nullptr;
  device->getDeviceListener(&listener);
  IDeviceStatus* status = nullptr;
  ASSERT_TRUE(listener->getInterfaces()->getDeviceStatus(&status));
  // The value set is read back, and the journal line below ends in "16 3", the numbers of the
  // presence status and of busy. A status number of 32 is refused as an argument.
  EXPECT_EQ(status->setStatus(DeviceStatus_Presence, DevicePresence_Busy), 0);
  int value = 0;
  EXPECT_EQ(status->getStatus(DeviceStatus_Presence, &value), 0);
  EXPECT_EQ(value, DevicePresence_Busy);
  EXPECT_EQ(status->setStatus(32, 1), kTrilloInvalidArgument);
  EXPECT_EQ(listener->ring(true), 0);
  EXPECT_EQ(listener->setAudioState(3), 0);
  // State 7 is refused after state 3 was accepted. The device information read below still has to
  // show 3, so a refused state must not overwrite the last good one.
  EXPECT_EQ(listener->setAudioState(7), kTrilloNotSupported);
  EXPECT_TRUE(control->WaitForJournal("device-status " + path + " 16 3", 0));
  EXPECT_TRUE(control->WaitForJournal("ring " + path + " on", 0));
  EXPECT_TRUE(control->WaitForJournal("audio-state " + path + " 3", 0));
  // This is a copy of the device's state at this moment, taken after the requests. It shows that
  // ring and audio requests change the simulated device and are not merely written down.
  const DeviceInfo info = control->Devices()[0];
  EXPECT_TRUE(info.ringing);
  EXPECT_EQ(info.audioState, 3);
  device->release();
}

TEST_F(RuntimeTest, SerialNumbersArePendingOnceAfterARequest) {
  const std::string path = Attach(DeviceKind::UsbHeadset);
  ASSERT_TRUE(control->SetSerialNumber(path, "SER123").ok);
  IDevice* device = Device(path);
  IHostCommand* hostCommand = nullptr;
  device->getHostCommand(&hostCommand);
  auto* ext = dynamic_cast<IHostCommandExt*>(hostCommand);
  ASSERT_NE(ext, nullptr);
  std::uint8_t serial[16] = {};
  // The serial number has to be requested before it can be read. The first read after that answers
  // pending, the second delivers, so a caller must be ready to ask again instead of giving up.
  ASSERT_EQ(ext->requestSerialNumber(1), 0);
  EXPECT_EQ(ext->getSerialNumber(1, serial, 16), kTrilloPending);
  ASSERT_EQ(ext->getSerialNumber(1, serial, 16), 0);
  // "SER123" fills the bytes 0 to 5 and byte 6 is zero. The text is built with an explicit length
  // of 6, since the buffer holds bytes and not a string type.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(serial), 6), "SER123");
  EXPECT_EQ(serial[6], 0);
  EXPECT_EQ(ext->getSerialNumber(2, serial, 16), kTrilloNotAvailable) << "no headset is connected";
  device->release();
}

TEST_F(RuntimeTest, ProximityIsReportedOnlyWhileEnabled) {
  const std::string path = Attach(DeviceKind::UsbHeadset);
  IDevice* device = Device(path);
  IDeviceListener* listener = nullptr;
  device->getDeviceListener(&listener);
  ListenerSink sink;
  listener->registerCallback(&sink);
  IHostCommand* hostCommand = nullptr;
  device->getHostCommand(&hostCommand);
  auto* ext = dynamic_cast<IHostCommandExt*>(hostCommand);
  // The headset's position changes while reporting is switched off. The value has to be kept but
  // not reported, which the zero count shows once all events are delivered.
  ASSERT_TRUE(control->SetProximity(path, false).ok);
  ASSERT_TRUE(control->WaitForEvents(kWaitMs));
  EXPECT_EQ(sink.log.Count("headset 17"), 0);
  ASSERT_EQ(ext->enableProximity(true), 0);
  // The request reports the present position, so the change made before enabling now comes out as
  // 17. From here on a change is reported by itself, as 16 shows for the opposite position.
  ASSERT_EQ(ext->requestProximity(), 0);
  EXPECT_TRUE(sink.log.WaitFor("headset 17"));
  ASSERT_TRUE(control->SetProximity(path, true).ok);
  EXPECT_TRUE(sink.log.WaitFor("headset 16"));
  listener->unregisterCallback(&sink);
  device->release();
}

// Bad arguments get a sentence that names the problem and change nothing.
TEST_F(RuntimeTest, ControlRejectsBadArguments) {
  const std::string usb = Attach(DeviceKind::UsbHeadset);
  // The bad values are chosen close to the limits where there are any: 101 against a top of 100,
  // and a path of 128 characters against a top of 127. Product 0xA105 exists but is a USB headset,
  // which does not fit the kind asked for.
  BatterySpec badBattery;
  badBattery.percent = 101;
  DeviceSpec wrongKind;
  wrongKind.kind = DeviceKind::BaseHeadset;
  wrongKind.productId = 0xA105;
  DeviceSpec unknownProduct;
  unknownProduct.productId = 0x1234;
  DeviceSpec duplicatePath;
  duplicatePath.path = usb;
  DeviceSpec longPath;
  longPath.path = std::string(128, 'p');
  // Each case holds a function and not a result, so the requests are made one after another in the
  // loop below, with their arguments captured by reference. The last column is the part of the
  // error sentence that names the problem.
  const struct {
    const char* what;
    std::function<ControlResult()> call;
    const char* error;
  } cases[] = {
      {"unknown device", [&] { return control->PressButton("/no/such", Button::Talk); }, "no device with the path"},
      {"wrong product kind", [&] { return control->AttachDevice(wrongKind, nullptr); }, "is not a headset base"},
      {"unknown product", [&] { return control->AttachDevice(unknownProduct, nullptr); },
       "no product with the id 0x1234"},
      {"duplicate path", [&] { return control->AttachDevice(duplicatePath, nullptr); }, "already attached"},
      {"path too long", [&] { return control->AttachDevice(longPath, nullptr); }, "1 to 127 characters"},
      {"battery", [&] { return control->SetBattery(usb, badBattery); }, "percentage must be 0 to 100"},
      {"setting number", [&] { return control->SetSetting(usb, 95, "1"); }, "no device setting 95"},
      {"setting choice", [&] { return control->SetSetting(usb, 43, "loud"); }, "takes one of off, timed"},
      {"firmware kind", [&] { return control->SetFirmwareVersion(usb, 6, "1.0"); }, "firmware kind must be"},
      {"headset state", [&] { return control->SetHeadsetState(usb, 33); }, "headset state must be 0 to 32"},
      {"atd state", [&] { return control->SetAtdState(usb, 8); }, "ATD state must be -1 to 7"},
      {"call state", [&] { return control->RaiseCallState("", 35, 1); }, "call state must be 0 to 34"},
      {"no session", [&] { return control->Ring("Nobody", 1, "Ann", "555"); }, "no session is registered"},
      {"no call", [&] { return control->EndCall(77); }, "no call with the id 77"},
      {"process name", [&] { return control->StartProcess("a/b"); }, "process name must have"},
      {"process not running", [&] { return control->StopProcess("NotRunning"); }, "no process named"},
      {"adapter only", [&] { return control->DisconnectHeadset(usb); }, "is not a Bluetooth adapter"},
      {"run mode", [&] { return control->SetRunMode(100); }, "run mode must be 0 to 99"},
      {"preference", [&] { return control->SetUserPreference("donAction", "asleep"); }, "donAction"},
      {"theme download", [&] { return control->SoundscapeThemeDownload(3); }, "0 (started) to 2 (failed)"},
      {"resume", [&] { return control->ResumeSystem(); }, "not suspended"},
  };
  for (const auto& testCase : cases) {
    const ControlResult result = testCase.call();
    EXPECT_FALSE(result.ok) << testCase.what;
    EXPECT_NE(result.error.find(testCase.error), std::string::npos) << testCase.what << ": " << result.error;
  }
  // Four of the cases tried to attach a device. The single headset from the start must still be
  // the only one, so a refused attach leaves nothing behind.
  EXPECT_EQ(control->Devices().size(), 1u);
  // These are valid values for device settings. Setting 43 refused "loud" above and accepts a
  // listed choice here, which shows that the value was at fault and not the setting.
  EXPECT_TRUE(control->SetSetting(usb, 43, "voiceVisible").ok);
  EXPECT_TRUE(control->SetSetting(usb, 42, "on").ok);
}

// The settings faces of the host command read and write the device's settings, the same ones the
// control face and the user interface's requests change.
TEST_F(RuntimeTest, TheHostCommandsSettingsFacesReadAndWriteTheDeviceSettings) {
  // The serial number given at attachment is read back near the end through the extended
  // information.
  const std::string path = Attach(DeviceKind::BaseHeadset, 0, 0, "SN-4711");
  IDevice* device = Device(path);
  IHostCommand* hostCommand = nullptr;
  ASSERT_EQ(device->getHostCommand(&hostCommand), 0);
  IDeviceSettings* settings = nullptr;
  IDeviceSettingsExt* settingsExt = nullptr;
  IAdvanceSettingsExt* advanced = nullptr;
  IDeviceExtendedInfo* info = nullptr;
  // The four faces come from one interfaces object of the host command. They are not released on
  // their own here; the device reference stays held until the end and covers the time they are in
  // use.
  IHostCommandInterfaces* faces = hostCommand->getInterfaces();
  ASSERT_TRUE(faces->getDeviceSettings(&settings));
  ASSERT_TRUE(faces->getDeviceSettingsExt(&settingsExt));
  ASSERT_TRUE(faces->getAdvanceSettingsExt(&advanced));
  ASSERT_TRUE(faces->getDeviceExtendedInfo(&info));

  // A choice as its position in the setting's list ("off", "low", "standard").
  int level = -1;
  // The list has the positions 0 to 2, so the 2 read first means "standard". Setting 1 is
  // journalled under its name, "low", and 3 is one past the end and refused.
  ASSERT_EQ(settings->getPSTNRingVolume(&level), 0);
  EXPECT_EQ(level, 2);
  ASSERT_EQ(settings->setPSTNRingVolume(1), 0);
  EXPECT_TRUE(control->WaitForJournal("device-setting " + path + " ringToneVolumePstn low", 0));
  ASSERT_EQ(settings->getPSTNRingVolume(&level), 0);
  EXPECT_EQ(level, 1);
  EXPECT_EQ(settings->setPSTNRingVolume(3), kTrilloInvalidArgument);

  // A switch, also as the control face set it.
  ASSERT_TRUE(control->SetSetting(path, 29, "on").ok);
  // The value was written through the control face under the number 29 and is read through a typed
  // getter, which shows that both work on one store. The variable is used again for the other
  // switches.
  bool on = false;
  ASSERT_EQ(settings->getAntiStartleEnabled(&on), 0);
  EXPECT_TRUE(on);
  ASSERT_EQ(settingsExt->setAutoMuteCall(true), 0);
  ASSERT_EQ(settingsExt->getAutoMuteCall(&on), 0);
  EXPECT_TRUE(on);

  // Sensor controls: enabled 3, disabled 2; nothing else can be set.
  EXPECT_EQ(advanced->setAutoTransfer(SensorControl_Undefined), kTrilloInvalidArgument);
  ASSERT_EQ(advanced->setAutoTransfer(SensorControl_Enabled), 0);
  int control3 = 0;
  ASSERT_EQ(advanced->getAutoTransfer(&control3), 0);
  EXPECT_EQ(control3, SensorControl_Enabled);
  ASSERT_EQ(advanced->getDialTone(&on), 0) << "slot 0 is a bool getter";

  // The language as a language id; the mute alert in its own order.
  ASSERT_EQ(settingsExt->setLanguage(0x0407), 0);
  // The number 0x0407 is stored under the name de-DE, as the journal shows, and turned back into
  // the same number on reading. A number with no known language is refused and not stored as it
  // is.
  std::uint16_t language = 0;
  ASSERT_EQ(settingsExt->getLanguage(&language), 0);
  EXPECT_EQ(language, 0x0407);
  EXPECT_TRUE(control->WaitForJournal("device-setting " + path + " language de-DE", 0));
  EXPECT_EQ(settingsExt->setLanguage(0x1234), kTrilloInvalidArgument);
  ASSERT_EQ(settingsExt->setMuteAlert(MuteAlertParameter_VisibleReminder), 0);
  int alert = 0;
  ASSERT_EQ(settingsExt->getMuteAlert(&alert), 0);
  EXPECT_EQ(alert, MuteAlertParameter_VisibleReminder);
  // The same setting is read through the other face, which counts its choices differently: the
  // visible reminder is 1 here. The number got from one face must not be passed to the other.
  ASSERT_EQ(advanced->getMuteAlert(&alert), 0);
  EXPECT_EQ(alert, 1);

  // Raw data is the device's business: only its kind and size are kept.
  const std::uint8_t secret[] = {'1', '2', '3', '4'};
  ASSERT_EQ(settings->setData(CustomData_Password, secret, 4), 0);
  EXPECT_TRUE(control->WaitForJournal("set-data " + path + " 1 4", 0));
  EXPECT_EQ(settings->setData(CustomData_Password, nullptr, 4), kTrilloInvalidArgument);

  // The ring volume was left at 1 by the steps above, so reading 2 again afterwards proves that
  // the default has really been restored.
  ASSERT_EQ(settings->restoreDefaultSettings(), 0);
  ASSERT_EQ(settings->getPSTNRingVolume(&level), 0);
  EXPECT_EQ(level, 2);

  // What the device stores: its serial number and component versions.
  std::uint8_t bytes[32] = {};
  // The length goes both ways: on entry it is the room in the buffer, 32, and on return the number
  // of bytes written, 7 for "SN-4711". It has to be set anew before each call; with 3 the answer
  // is buffer too small.
  int length = sizeof(bytes);
  ASSERT_EQ(info->getTattooSerialNumber(1, bytes, &length), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), length), "SN-4711");
  length = 3;
  EXPECT_EQ(info->getTattooSerialNumber(1, bytes, &length), kTrilloBufferTooSmall);
  ASSERT_TRUE(control->SetFirmwareVersion(path, FirmwareVersion_Usb, "1.23").ok);
  // The kind is passed by address along with the two results, so it needs a variable. The version
  // text "1.23" set before comes back as the number 123, without the point.
  std::uint8_t kind = Component_Usb;
  std::uint16_t version = 0;
  std::uint32_t value = 0;
  ASSERT_EQ(info->getComponentVersion(&kind, &version, &value), 0);
  EXPECT_EQ(version, 123);

  // Operations the simulated devices do not offer.
  std::uint16_t partition = 0;
  // One variable serves for all four results, which is enough because the call is refused and its
  // results are not looked at.
  EXPECT_EQ(settingsExt->getPartitionInfo(&partition, &partition, &partition, &partition), kTrilloNotSupported);
  EXPECT_EQ(info->setSetID(1, 2, 3, 4), kTrilloNotSupported);

  ASSERT_TRUE(control->DetachDevice(path).ok);
  // The settings face outlives the detach because the device reference is still held. A valid
  // setter then answers not available, which tells a missing device from a wrong value.
  EXPECT_EQ(settings->setG616Enabled(true), kTrilloNotAvailable) << "the device is gone";
  device->release();
}

TEST_F(RuntimeTest, MuteAlertSettingIsReadThroughBothSettingsFaces) {
  const std::string base = Attach(DeviceKind::BaseHeadset);
  const std::string usb = Attach(DeviceKind::UsbHeadset);
  ASSERT_TRUE(control->SetSetting(base, 43, "voiceVisibleAndAudible").ok);
  IDevice* device = Device(base);
  IHostCommand* hostCommand = nullptr;
  device->getHostCommand(&hostCommand);
  int value = 0;
  // The cast is used directly, without a check, because the settings face is expected on this
  // base. The setting was written by name through the control face and comes back as the matching
  // constant.
  ASSERT_EQ(dynamic_cast<IDeviceSettingsExt*>(hostCommand)->getMuteAlert(&value), 0);
  EXPECT_EQ(value, MuteAlertParameter_VisibleAndAudibleReminder);
  auto* advanced = dynamic_cast<IAdvanceSettingsExt*>(hostCommand);
  ASSERT_NE(advanced, nullptr) << "bases have the advanced settings";
  ASSERT_EQ(advanced->getMuteAlert(&value), 0);
  EXPECT_EQ(value, 3) << "the advanced face counts visible and audible as 3";
  device->release();

  IDevice* plain = Device(usb);
  // The variable is filled again with the command of the USB headset, replacing the pointer that
  // belonged to the base released above.
  plain->getHostCommand(&hostCommand);
  // A USB headset has no advanced settings, so the cast gives null. Code that works with any
  // device has to test this cast before it uses the face.
  EXPECT_EQ(dynamic_cast<IAdvanceSettingsExt*>(hostCommand), nullptr);
  plain->release();
}

}  // namespace
}  // namespace TrilloSim::Testing
