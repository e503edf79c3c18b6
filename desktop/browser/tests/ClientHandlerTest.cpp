// The client handler's life with its browsers: popups, the close sequence, titles, and what the
// user interface suppresses.
#include "BrowserTestSupport.h"

using namespace BrowserTest;

namespace {

// The tests drive a backend that stands in for the browser and then read what the client handler
// did to it. Work is handed to the UI thread, so a test calls WaitIdle before it reads browser
// counts, events or scripts; otherwise it could look too early.
class ClientHandlerTest : public BrowserFixture {};

TEST_F(ClientHandlerTest, StartPageIsLoadedIntoTheMainBrowser) {
  EXPECT_EQ(m_client->GetStartUrl(), kStartUrl);
  EXPECT_EQ(m_backend->CurrentUrl(m_mainId), kStartUrl);
  EXPECT_EQ(m_backend->PageContent(m_mainId), "<!DOCTYPE html><title>Start</title>");
  ASSERT_TRUE(m_client->GetBrowser());
  EXPECT_EQ(m_client->GetBrowser()->GetIdentifier(), m_mainId);
  EXPECT_EQ(m_client->BrowserCount(), 1);
  // The fixture has already loaded the start page once, so the counter stands at 1 before this
  // test navigates anywhere.
  EXPECT_EQ(m_loadEnds.load(), 1);
  // Every completed load runs the action again.
  ASSERT_TRUE(m_backend->Navigate(m_mainId, Velmora::UiOrigin + "/css/trillo.css"));
  EXPECT_EQ(m_loadEnds.load(), 2);
}

TEST_F(ClientHandlerTest, CloseAllBrowsersClosesPopupsThenTheMainBrowser) {
  const int first = m_backend->OpenPopup(m_mainId, kStartUrl);
  const int second = m_backend->OpenPopup(m_mainId, "about:blank");
  // The expected event texts below are built from these two ids, so the test stops here if either
  // popup did not open.
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  ASSERT_TRUE(m_backend->WaitIdle());
  EXPECT_EQ(m_client->BrowserCount(), 3);

  // From a thread that is not the UI thread: the call returns and the closing happens there.
  m_client->CloseAllBrowsers(true);
  ASSERT_TRUE(m_backend->WaitIdle());
  // Keeps the close events alone, in the order they were logged. rfind with start position 0
  // matches only at the beginning, so it works as a prefix test.
  std::vector<std::string> closes;
  for (const auto& event : m_backend->Events()) {
    if (event.rfind("do-close", 0) == 0) closes.push_back(event);
  }
  EXPECT_EQ(closes, (std::vector<std::string>{"do-close " + std::to_string(first), "do-close " + std::to_string(second),
                                              "do-close " + std::to_string(m_mainId)}));
  // IsClosing stays true after the last browser has gone, while GetBrowser is empty by then; code
  // that runs late must expect both.
  EXPECT_TRUE(m_client->IsClosing());
  EXPECT_FALSE(m_client->GetBrowser());
  EXPECT_EQ(m_client->BrowserCount(), 0);
  std::lock_guard<std::mutex> lock(m_mutex);
  // The message loop ends after the third browser has gone, and only then.
  EXPECT_EQ(m_quitAfterCloses, (std::vector<int>{3}));
}

TEST_F(ClientHandlerTest, PopupClosedByTheUserLeavesTheMainBrowser) {
  const int popup = m_backend->OpenPopup(m_mainId, kStartUrl);
  ASSERT_TRUE(m_backend->WaitIdle());
  m_backend->CloseBrowser(popup);
  ASSERT_TRUE(m_backend->WaitIdle());
  EXPECT_FALSE(m_client->IsClosing());
  EXPECT_EQ(m_client->BrowserCount(), 1);
  {
    // The lock is held for this check only. It has to be released before the closes below, because
    // they add to the same vector.
    std::lock_guard<std::mutex> lock(m_mutex);
    EXPECT_TRUE(m_quitAfterCloses.empty());
  }
  m_client->CloseAllBrowsers(false);
  ASSERT_TRUE(m_backend->WaitIdle());
  // One close for the popup and one for the main browser: the popup the user closed is not asked a
  // second time.
  EXPECT_EQ(CountEvents("do-close"), 2);
  std::lock_guard<std::mutex> lock(m_mutex);
  // The popup's earlier close counts too, so the one quit comes at 2 and not at 1.
  EXPECT_EQ(m_quitAfterCloses, (std::vector<int>{2}));
}

TEST_F(ClientHandlerTest, TitlesGoToTheWindowTheUserSees) {
  const int popup = m_backend->OpenPopup(m_mainId, kStartUrl);
  ASSERT_TRUE(m_backend->WaitIdle());
  m_backend->ChangeTitle(m_mainId, u"Velmora Pivra \u2013 Settings");
  m_backend->ChangeTitle(popup, u"Release notes");
  EXPECT_EQ(m_mainWindow.GetTitle(), u"Velmora Pivra \u2013 Settings");
  EXPECT_EQ(m_backend->GetBrowser(popup)->GetHost()->GetWindowHandle()->GetTitle(), u"Release notes");
  // The main browser's title went to the main window, so the browser's own window handle keeps an
  // empty title. A popup has no such outer window, and its title lands on its own handle.
  EXPECT_EQ(m_backend->GetBrowser(m_mainId)->GetHost()->GetWindowHandle()->GetTitle(), u"");
}

TEST_F(ClientHandlerTest, WhatTheUserInterfaceDoesNotOffer) {
  EXPECT_EQ(m_backend->ShowContextMenu(m_mainId), 0);
  EXPECT_FALSE(m_backend->StartDownload(m_mainId, {"http://pivra.velmora/img/a.png", u"a.png"}));
  // Each drag sets a single flag, so the answer depends on that flag alone. The link is the one
  // that is treated differently.
  Velmora::Platform::DragData link;
  link.isLink = true;
  Velmora::Platform::DragData text;
  text.isFragment = true;
  Velmora::Platform::DragData file;
  file.isFile = true;
  EXPECT_TRUE(m_backend->DragEnter(m_mainId, link));
  EXPECT_FALSE(m_backend->DragEnter(m_mainId, text));
  EXPECT_FALSE(m_backend->DragEnter(m_mainId, file));
  // Location requests are taken and never answered.
  EXPECT_EQ(m_backend->RequestGeolocation(m_mainId, kStartUrl), std::nullopt);
}

TEST_F(ClientHandlerTest, StorageQuotaUpTo20MiB) {
  // 20 * 1024 * 1024 = 20971520 is still granted, and one byte more is refused. The refusal is a
  // definite false, not an empty optional, which would mean that no answer came.
  EXPECT_EQ(m_backend->RequestQuota(m_mainId, Velmora::UiOrigin, 20971520), std::optional<bool>(true));
  EXPECT_EQ(m_backend->RequestQuota(m_mainId, Velmora::UiOrigin, 20971521), std::optional<bool>(false));
}

TEST_F(ClientHandlerTest, PageCommandsRunInTheMainFrame) {
  // With a popup open as well, the test can tell the main browser from the one opened last.
  m_backend->OpenPopup(m_mainId, kStartUrl);
  ASSERT_TRUE(m_backend->WaitIdle());
  // FirePageCommand and GetMainBrowser are free functions that work through the handler registered
  // here. It is process-wide state, so it is taken back below before the test ends.
  SetProcessClientHandler(m_client);
  EXPECT_TRUE(FirePageCommand(Velmora::kPageCommandShowUpdatePage));
  // Commands 1 and 5 return false and run nothing, which is why exactly one script is expected at
  // the end.
  EXPECT_FALSE(FirePageCommand(1));
  EXPECT_FALSE(FirePageCommand(5));
  ASSERT_TRUE(GetMainBrowser());
  EXPECT_EQ(GetMainBrowser()->GetIdentifier(), m_mainId);
  SetProcessClientHandler(nullptr);
  EXPECT_FALSE(FirePageCommand(Velmora::kPageCommandShowUpdatePage));
  EXPECT_FALSE(GetMainBrowser());
  ASSERT_TRUE(m_backend->WaitIdle());
  const auto scripts = m_backend->Scripts();
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0].browserId, m_mainId);
  EXPECT_EQ(scripts[0].code, "EngineAPI.fireCommand(\"showUpdatepage\");");
  EXPECT_EQ(scripts[0].scriptUrl, "about:blank");
  EXPECT_EQ(scripts[0].startLine, 0);
}

// The client gets null for its first two arguments and a library path that does not exist. Its
// calls must cope with that, and CloseAllBrowsers must not mark the client as closing when there
// is no browser to close.
TEST(ClientHandlerAloneTest, WithoutRuntimeOrBrowserNothingHappens) {
  ClientHandlerServices services;
  services.uiResourcesLibrary = "/nonexistent/libUiResources.so";
  auto client = std::make_shared<ClientHandler>(nullptr, nullptr, services);
  client->CloseAllBrowsers(true);
  EXPECT_FALSE(client->FirePageCommand(Velmora::kPageCommandLogMakerEnded));
  EXPECT_FALSE(client->IsClosing());
  // No expectation follows: the test passes if the call simply returns.
  client->RunUiReadyAction();
}

}  // namespace
