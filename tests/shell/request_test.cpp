/*
 * Tests a command request: reading arguments from its JSON, answering once through its responder,
 * and reaching state the App holds. NoWindow is a Window stub labelled "main". Answers records
 * each (ok, text) pair the responder gets, so tests can check what was sent.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/shell.h"

namespace vx::shell {
namespace {

class NoWindow final : public Window {
 public:
  std::string_view label() const override { return "main"; }
  void set_always_on_top(bool) override {}
  bool is_always_on_top() const override { return false; }
};

struct Answers {
  std::vector<std::pair<bool, std::string>> got;
  Request::Responder responder() {
    // The lambda captures this, so Answers must outlive every Request given this responder.
    return [this](bool ok, std::string text) { got.emplace_back(ok, std::move(text)); };
  }
};

struct RequestTest : ::testing::Test {
  Config config;
  App app{config, nullptr};
  NoWindow window;
  Answers answers;
};

TEST_F(RequestTest, ArgumentErrorsNameTheKeyTheCommandAndTheReadersMessage) {
  // A reader failure comes back as InputError naming the key and command in backticks plus the
  // reader's own message; a missing key has its own wording.
  Request req(app, window, "add_word", json::parse_strict(R"({"phrase": 3, "tier": "mild"})"),
              answers.responder());
  EXPECT_EQ(req.arg("tier", json::read_string), "mild");
  try {
    req.arg("phrase", json::read_string);
    FAIL() << "a number read as a string";
  } catch (const InputError& e) {
    std::string msg = e.what();
    EXPECT_NE(msg.find("`phrase`"), std::string::npos) << msg;
    EXPECT_NE(msg.find("`add_word`"), std::string::npos) << msg;
    EXPECT_NE(msg.find("expected a string"), std::string::npos) << msg;
  }
  try {
    req.arg("enabled", json::read_bool);
    FAIL() << "a missing key was read";
  } catch (const InputError& e) {
    EXPECT_NE(std::string(e.what()).find("missing required key enabled"), std::string::npos);
  }
}

TEST_F(RequestTest, ArgumentsThatAreNotAnObjectHaveNoKeys) {
  // With array arguments, every key lookup throws InputError.
  Request req(app, window, "history", json::Value::array({"today"}), answers.responder());
  EXPECT_THROW(req.arg("range", json::read_string), InputError);
}

TEST_F(RequestTest, IsAnsweredExactlyOnce) {
  {
    Request req(app, window, "get_settings", json::Value::object(), answers.responder());
    // The resolved value is sent in compact form, and the later reject is ignored.
    req.resolve(json::parse_strict(R"({"a": [1, 2], "b": null})"));
    req.reject("too late");
    EXPECT_TRUE(req.answered());
  }
  {
    // A request that no code answered still gets an answer.
    Request req(app, window, "word_list", json::Value::object(), answers.responder());
  }
  ASSERT_EQ(answers.got.size(), 2u);
  EXPECT_EQ(answers.got[0], std::make_pair(true, std::string(R"({"a":[1,2],"b":null})")));
  EXPECT_FALSE(answers.got[1].first);
  EXPECT_NE(answers.got[1].second.find("word_list"), std::string::npos);
}

TEST_F(RequestTest, StateIsTheOneRecordTheAppManages) {
  Request req(app, window, "get_settings", json::Value::object(), answers.responder());
  // state<T> throws until the App manages a T. manage refuses a second record of the same type, so
  // the first value, 7, is kept.
  EXPECT_THROW(req.state<int>(), InputError);
  EXPECT_TRUE(app.manage(std::make_shared<int>(7)));
  EXPECT_FALSE(app.manage(std::make_shared<int>(8)));
  EXPECT_EQ(req.state<int>(), 7);
}

}  // namespace
}  // namespace vx::shell
