// The presenter's words: each event the services report, as the hint and
// the toast the user sees.
#include "webui/presenter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/notice.h"
#include "support/temp_home.h"

using namespace vs;

namespace {

using Toast = std::pair<std::string, std::string>;

class PresenterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetConfigForTesting();
    setUIHint("");
    setToastHook([this](const std::string& title, const std::string& text) {
      std::lock_guard lk(mu_);
      toasts_.emplace_back(title, text);
    });
  }
  void TearDown() override {
    waitToastsIdleForTesting(std::chrono::seconds(10));
    setToastHook(nullptr);
    resetConfigForTesting();
  }
  std::vector<Toast> shownToasts() {
    EXPECT_TRUE(waitToastsIdleForTesting(std::chrono::seconds(10)));
    std::lock_guard lk(mu_);
    return std::exchange(toasts_, {});
  }

  vs::testing::TempHome home_;
  Presenter presenter_;
  std::mutex mu_;
  std::vector<Toast> toasts_;
};

struct Row {
  const char* event;
  std::function<void(const Presenter&)> raise;
  std::string hint;
  std::vector<Toast> toasts;  // none when the event sets the hint alone
};

TEST_F(PresenterTest, EachEventAsTheUserReadsIt) {
  const std::vector<Row> rows = {
      {"received an image from a phone",
       [](const Presenter& p) { p.received(ReceivedItem{"phone", "image", "a_20240506_070809.jpg", ""}); },
       "手机发来图片 · a_20240506_070809.jpg",
       {{"手机发来图片", "a_20240506_070809.jpg"}}},
      {"received a text from the relay",
       [](const Presenter& p) { p.received(ReceivedItem{"wan", "text", "t.txt", "hello there"}); },
       "公网发来文字 · hello there",
       {{"公网发来文字", "hello there"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.event);
    setUIHint("");
    row.raise(presenter_);
    EXPECT_EQ(getUIHint(), row.hint);
    EXPECT_EQ(shownToasts(), row.toasts);
  }
}

TEST(PresenterWords, SourceLabels) {
  EXPECT_EQ(uploadSourceLabel("phone"), "手机");
  EXPECT_EQ(uploadSourceLabel("wan"), "公网");
  EXPECT_EQ(uploadSourceLabel("lan"), "电脑");
  EXPECT_EQ(uploadSourceLabel(""), "电脑");
}

}  // namespace
