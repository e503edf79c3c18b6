// The Updates page and the update dialogs in DeskConsole's window against the simulated runtime:
// a firmware update followed through the runtime's states to completion, a failing update with its
// failure text and the retry of an interrupted one, and the recovery offered for a damaged device.
// The runtime's update steps are held (pace 0) and moved on by the test (advance).
#include "window/WindowFixture.h"

namespace DeskConsoleTesting {
namespace {

constexpr const char kHeadset[] = "/sim/usb-updates";

class UiUpdatesWindowTest : public WindowTestBase {
 protected:
  // The window with the shell started, a USB headset attached and shown, and the runtime's update
  // steps held.
  void StartWithHeadset(const std::string& name) {
    ASSERT_TRUE(StartWindow({"--language=en-US"}));
    ASSERT_EQ(Ctl({"pace", "0"}), 0);
    ASSERT_EQ(Ctl({"attach", "usb", std::string("path=") + kHeadset, "name=" + name}), 0);
    std::string last;
    ASSERT_TRUE(WaitForScript("return !!document.getElementById('updatesPage') && $('#topbar').is(':visible')"
                              " && !!pageScripts.state.deviceOnAboutPage",
                              "true", &last))
        << last;
  }

  // The id of the one offered update, as the page reads the list.
  std::string OfferedId() { return PageValue("return TrilloAPI.updates.getupdates()[0].id"); }

  bool DialogOpen(const std::string& id, bool open = true) {
    std::string last;
    const bool met = WaitForScript("return $('#" + id + "').hasClass('open')", open ? "true" : "false", &last);
    if (!met) ADD_FAILURE() << id << (open ? " did not open: " : " did not close: ") << last;
    return met;
  }

  // Starts the update of a row through its confirmation; the progress dialog opens.
  void BeginUpdate(const std::string& row) {
    Click(row + " .update-button");
    ASSERT_TRUE(DialogOpen("confirmFWDlg"));
    Click("#confirmFWDlg .begin-update");
    ASSERT_TRUE(DialogOpen("progress"));
  }

  // A screenshot once the dialogs' fades and the rows' slides are over.
  void Shot(const std::string& name) {
    Script("await new Promise((done) => setTimeout(done, 400)); return 0;");
    Screenshot(name);
  }

  // What the progress dialog shows: its title and the width of its running bar.
  static std::string ProgressLook() {
    return "return $('#progress .progress-title').text() + ' ' + $('#progress .progress-running .meter')[0].style.width";
  }
};

TEST_F(UiUpdatesWindowTest, FirmwareUpdateFollowsTheRuntimeToCompletion) {
  StartWithHeadset("Headset 100");
  ASSERT_EQ(Ctl({"offer", "firmware", std::string("device=") + kHeadset, "version=9.9", "duration=25",
                 "notes=example.test/notes", "description=<img src=x onerror=alert(1)> fixes"}),
            0);
  OpenMenuPage("updatesLink");
  const std::string id = OfferedId();
  ASSERT_FALSE(id.empty());
  const std::string row = "#update-" + id;
  std::string last;
  // The offer names the product model.
  const std::string product = PageValue("return TrilloAPI.updates.getupdates()[0].productName");
  ASSERT_FALSE(product.empty());
  EXPECT_TRUE(WaitForScript("return $('" + row + " .update-name').text()", "\"" + product + " | 9.9\"", &last)) << last;
  EXPECT_EQ(PageValue("return $('" + row + " .update-notes').attr('href')"), "exthttp://example.test/notes");
  EXPECT_EQ(PageValue("return $('" + row + " .update-description .update-field-text').text()"),
            "<img src=x onerror=alert(1)> fixes");
  EXPECT_EQ(PageValue("return $('" + row + " img').length"), "0");
  EXPECT_EQ(PageValue("return $('#updatesCounter').text()"), "1");
  Click(row + " .update-more");
  Shot("updates-page");

  Click(row + " .update-button");
  ASSERT_TRUE(DialogOpen("confirmFWDlg"));
  EXPECT_EQ(PageValue("return $('#confirmFWDlg .confirm-duration').text()"), "The update can take up to 25 minutes.");
  Shot("updates-confirm-dialog");
  Click("#confirmFWDlg .begin-update");
  ASSERT_TRUE(DialogOpen("progress"));
  EXPECT_TRUE(WaitForLog("update-start " + id));
  EXPECT_TRUE(WaitForScript(ProgressLook(), "\"Downloading firmware 0%\"", &last)) << last;

  ASSERT_EQ(Ctl({"advance", "2"}), 0);
  EXPECT_TRUE(WaitForScript(ProgressLook(), "\"Downloading firmware 25%\"", &last)) << last;
  ASSERT_EQ(Ctl({"advance", "4"}), 0);
  EXPECT_TRUE(WaitForScript(ProgressLook(), "\"Updating firmware 20%\"", &last)) << last;
  EXPECT_EQ(PageValue("return $('#progress .progress-note').text()"),
            "Do not disconnect the device. The update can take up to 25 minutes.");
  EXPECT_EQ(PageValue("return $('#progress .progress-ok').prop('disabled')"), "true");
  Shot("updates-progress");

  ASSERT_EQ(Ctl({"advance", "4"}), 0);
  EXPECT_TRUE(WaitForScript("return $('#progress .progress-completed').is(':visible') && "
                            "$('#progress .progress-completed-message').text()",
                            "\"The firmware update is complete.\"", &last))
      << last;
  EXPECT_TRUE(WaitForLog("update-end " + id + " succeeded"));
  EXPECT_EQ(PageValue("return $('" + row + "').length"), "0");
  EXPECT_EQ(PageValue("return $('#updatesCounter').hasClass('hidden')"), "true");
  EXPECT_TRUE(WaitForScript("return $('#progress .progress-ok').prop('disabled')", "false", &last)) << last;
  Shot("updates-completed");
  Click("#progress .progress-ok");
  EXPECT_TRUE(DialogOpen("progress", false));
}

TEST_F(UiUpdatesWindowTest, FailingUpdateShowsItsFailureAndAnInterruptedOneIsRetried) {
  StartWithHeadset("Headset 200");
  ASSERT_EQ(Ctl({"offer", "firmware", std::string("device=") + kHeadset, "version=3.0"}), 0);
  OpenMenuPage("updatesLink");
  const std::string id = OfferedId();
  const std::string row = "#update-" + id;
  std::string last;
  ASSERT_TRUE(WaitForScript("return $('" + row + " .update-button').length", "1", &last)) << last;

  // The runtime fails the update with a transfer error.
  ASSERT_EQ(Ctl({"updatefail", "failed", "0", "9"}), 0);
  ASSERT_NO_FATAL_FAILURE(BeginUpdate(row));
  ASSERT_EQ(Ctl({"advance", "1"}), 0);
  ASSERT_TRUE(DialogOpen("installError"));
  EXPECT_TRUE(WaitForLog("update-end " + id + " failed"));
  EXPECT_EQ(PageValue("return $('#installError .install-error-title').text()"), "Update failed");
  EXPECT_EQ(PageValue("return $('#installError .install-error-reason').text().indexOf('This update cannot be completed.')"),
            "0");
  EXPECT_EQ(PageValue("return $('#progress').hasClass('open')"), "false");
  Shot("updates-failed");
  Click("#installError .close-dialog");
  ASSERT_TRUE(DialogOpen("installError", false));

  // Started again, it is interrupted: the device has to be reconnected, then the update goes on.
  ASSERT_TRUE(WaitForScript("return $('" + row + " .update-button').prop('disabled')", "false", &last)) << last;
  ASSERT_EQ(Ctl({"updatefail", "retry", "2", "2"}), 0);
  ASSERT_NO_FATAL_FAILURE(BeginUpdate(row));
  ASSERT_EQ(Ctl({"advance", "3"}), 0);
  ASSERT_TRUE(DialogOpen("installInfo"));
  EXPECT_TRUE(WaitForLog("update-end " + id + " retry"));
  EXPECT_EQ(PageValue("return $('#installInfo .install-info-title').text()"), "Reconnect your device");
  EXPECT_EQ(PageValue("return [$('#installInfo .install-info-ok').is(':visible'), "
                      "$('#installInfo .install-info-cancel').is(':visible')].join()"),
            "true,false");
  Shot("updates-retry");
  Click("#installInfo .install-info-ok");
  ASSERT_TRUE(DialogOpen("progress"));
  EXPECT_TRUE(WaitForLog("update-start " + id, 3));
  ASSERT_EQ(Ctl({"advance", "5"}), 0);
  EXPECT_TRUE(WaitForLog("update-end " + id + " succeeded"));
  EXPECT_TRUE(WaitForScript("return $('#progress .progress-completed-message').text()",
                            "\"The firmware update is complete.\"", &last))
      << last;
}

TEST_F(UiUpdatesWindowTest, DamagedDeviceIsOfferedRecovery) {
  StartWithHeadset("Headset 300");
  ASSERT_EQ(Ctl({"property", kHeadset, "damaged", "true"}), 0);
  ASSERT_TRUE(DialogOpen("installInfoRepair"));
  std::string last;
  EXPECT_EQ(PageValue("return $('#installInfoRepair .install-info-title').text()"),
            "Your device needs to be repaired");
  // The damaged device is named in the message.
  EXPECT_TRUE(WaitForScript("const name = TrilloAPI.updates.getcorrupted().devices[0].productname;"
                            " return !!name && $('#installInfoRepair .install-info-message').text()"
                            ".indexOf('You have connected ' + name + ', which has corrupted firmware.')",
                            "0", &last))
      << last;
  EXPECT_EQ(PageValue("return [$('#installInfoRepair .install-info-repair').is(':visible'), "
                      "$('#installInfoRepair .install-info-cancel').is(':visible')].join()"),
            "true,true");
  Shot("updates-recovery-offered");

  Click("#installInfoRepair .install-info-repair");
  ASSERT_TRUE(DialogOpen("confirmFWDlg"));
  EXPECT_EQ(PageValue("return EngineAPI.currentUpdate.dfuparamRecovery + ' ' + EngineAPI.currentUpdate.id"),
            "true " + PageValue("return 'REC-' + ('000' + parseInt(EngineAPI.currentUpdate.pid, 16).toString(16))"
                                ".slice(-4).toUpperCase()"));
  Click("#confirmFWDlg .begin-update");
  ASSERT_TRUE(DialogOpen("progress"));
  ASSERT_EQ(Ctl({"advance", "10"}), 0);
  EXPECT_TRUE(WaitForLog("update-end REC-"));
  EXPECT_TRUE(WaitForScript("return $('#progress .progress-completed-message').text()",
                            "\"The firmware update is complete.\"", &last))
      << last;
  // The repaired device is no longer listed as damaged.
  EXPECT_EQ(PageValue("return TrilloAPI.updates.getcorrupted().devices.length"), "0");
}

}  // namespace
}  // namespace DeskConsoleTesting
