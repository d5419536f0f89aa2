/*
 * Tests the prompt's geometry, key captions and sizes, its tap loop and its drawing commands, and
 * the search-template lookup. The Prompt fixture swaps the screen's command runner for a recorder.
 * Plain text commands become "x,y,px text" strings in texts_, and every other command stays as an
 * argument list in runs_. Inputs come from a deque, and once it is empty nextInput reports the
 * context's end. env.sleep only records the pause, so flashes cost no time. SearchTemplate runs
 * resolveSearchTemplate against a local HTTP server and counts the requests it receives.
 */
#include "browser/search_prompt.h"

#include <gtest/gtest.h>

#include <deque>

#include "base/logger.h"
#include "browser/strings.h"
#include "testsupport/http_server.h"
#include "testsupport/recording_runner.h"

namespace opds::browser {
namespace {

TEST(Geometry, DefaultPanelRegions) {
  // The default layout's title bar ends at 120, and the keyboard's top is 1648 - 650 = 998.
  ui::Layout layout = ui::NewLayout(1236, 1648);
  EXPECT_EQ(searchFieldRect(layout), (ui::Rect{0, 120, 1236, 90}));
  EXPECT_EQ(searchKeyboardTopY(layout), 998);
}

TEST(Geometry, KeyCaptionsSizesAndPlaces) {
  ui::Keyboard kb = ui::NewKeyboard(1236, 1648, 998);
  std::vector<ui::Key> keys = kb.Keys();
  const ui::Key& q = keys[0];
  const ui::Key& cancel = keys[28];  // row 4 starts after 10 + 9 + 9 keys
  ASSERT_EQ(cancel.Action, ui::KeyAction::KeyCancel);
  ASSERT_EQ(cancel.Rect.W, 138);
  struct Case {
    const char* name;
    const char* lang;
    const ui::Key& key;
    std::string caption;
    int size;
  } cases[] = {
      // 6 x 24 = 144 exceeds 138 - 20.
      {"cancel in English", "en", cancel, "Cancel", 32},
      {"a letter", "en", q, "q", 40},
      {"cancel in Vietnamese, counted in characters", "vi", cancel, "Hủy", 40},
      {"search in Vietnamese", "vi", keys.back(), "Tìm kiếm", 40},
      {"space", "en", keys[keys.size() - 3], "Space", 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // languageText picks the record, so the same key gets each language's caption; the size then
    // depends on the caption's length, not on the key alone.
    EXPECT_EQ(keyDisplayLabel(languageText(c.lang), c.key), c.caption);
    EXPECT_EQ(searchKeySize(c.caption, c.key.Rect.W), c.size);
  }
  // A one-letter key at 40: (124 - 24) / 2 in, (130 - 40) / 2 down.
  EXPECT_EQ(centeredKeyTextPos(q.Rect, "q", 40), (ui::Point{50, 998 + 45}));
  // A caption wider than its key starts at the key's left edge.
  EXPECT_EQ(centeredKeyTextPos({100, 0, 50, 40}, "Cancel", 40), (ui::Point{100, 0}));
}

// The prompt over a recording screen, fed from a list of events.
class Prompt : public ::testing::Test {
 protected:
  void SetUp() override {
    screen_.set_runner(testing::ArgsRunner([this](const std::vector<std::string>& args) -> Status {
      // Plain texts are kept apart, as "x,y,px text".
      if (args.size() >= 4 && args[0] == "-t" && args[3] != "-h") {
        // Text commands with "-h" as the fourth argument stay in runs_; that is where the flash
        // test finds the inverted caption.
        texts_.push_back(textOf(args));
      } else {
        runs_.push_back(args);
      }
      return Ok();
    }));
    env_.painter = &painter_;
    env_.nextInput = [this] {
      // An empty queue ends the prompt as the context would: kDone with a canceled error, which
      // runSearchKeyboardWithQuery passes on as its error.
      if (events_.empty()) return Input{Input::Kind::kDone, {}, Unexpected(CanceledError())};
      Input next = events_.front();
      events_.pop_front();
      return next;
    };
    env_.sleep = [this](Clock::duration d) { slept_.push_back(d); };
  }
  // A text command as "x,y,px text".
  static std::string textOf(const std::vector<std::string>& args) {
    auto field = [&](const std::string& key) {
      // Finds "key=" in the second argument; stoi then reads digits up to the next comma, so
      // "left=10,top=34" gives 10 for left.
      const size_t at = args[1].find(key + "=");
      return std::stoi(args[1].substr(at + key.size() + 1));
    };
    return Sprintf("%d,%d,%d %s", field("left"), field("top"), field("px"), args.back());
  }
  // Queues a tap on the centre of the key labelled `label` on `layer`.
  void tapKey(const std::string& label, int layer = 0) {
    // A fresh keyboard with the prompt's geometry; advancing it `layer` times reproduces the layer
    // the prompt is on when the tap arrives.
    ui::Keyboard kb = ui::NewKeyboard(1236, 1648, 998);
    for (int i = 0; i < layer; ++i) kb.NextLayer();
    for (const ui::Key& k : kb.Keys()) {
      if (k.Label != label) continue;
      events_.push_back(
          {Input::Kind::kTap, {k.Rect.X + k.Rect.W / 2, k.Rect.Y + k.Rect.H / 2}, Ok()});
      return;
    }
    FAIL() << "no key " << label;
  }
  // A raw tap, for places no key covers.
  void tapAt(int x, int y) { events_.push_back({Input::Kind::kTap, {x, y}, Ok()}); }

  ui::Screen screen_{"fbink", ui::Font{"/f/Reg.ttf"}, 1236, 1648};
  std::vector<std::vector<std::string>> runs_;
  std::vector<std::string> texts_;
  std::vector<Clock::duration> slept_;
  std::deque<Input> events_;
  logger log_{-1};
  Painter painter_{screen_, ui::NewLayout(1236, 1648), log_, kEnglishText};
  PromptEnv env_;
};

// Trace from "é": w gives "éw"; ABC only switches to layer 1; A gives "éwA"; the tap at y 500 is
// above the keyboard (top 998); 123 switches to layer 2; 1 and Space give "éwA1 "; Del removes the
// blank; abc returns to layer 0; "." ends "éwA1.".
TEST_F(Prompt, TypesOnEveryLayerAndReturnsTheQueryOnSearch) {
  tapKey("w");
  tapKey("ABC");
  tapKey("A", 1);
  tapAt(5, 500);  // between the field and the keyboard: ignored
  tapKey("123", 1);
  tapKey("1", 2);
  tapKey("Space", 2);
  tapKey("Del", 2);
  tapKey("abc", 2);
  tapKey(".");
  tapKey("Search");
  auto got = runSearchKeyboardWithQuery(env_, "é");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(got->ended);
  EXPECT_EQ(got->query, "éwA1.");
  // One flash per key that was hit, each 60 ms.
  EXPECT_EQ(slept_, std::vector<Clock::duration>(10, kKeyFlash));
  // The first frame: title, field with the initial text, then the keys.
  ASSERT_GE(texts_.size(), 2u);
  // Title at 10 in and (120 - 52) / 2 = 34 down; the field text at 120 + 25 = 145.
  EXPECT_EQ(texts_[0], "10,34,52 Search");
  EXPECT_EQ(texts_[1], "10,145,40 é_");
  // The field after each edit, as redrawn.
  std::vector<std::string> fields;
  for (const auto& t : texts_) {
    // Keeps the field texts by their "10,145,40 " prefix and strips those 10 characters, leaving
    // the text and its "_".
    if (t.rfind("10,145,40 ", 0) == 0) fields.push_back(t.substr(10));
  }
  EXPECT_EQ(fields,
            (std::vector<std::string>{"é_", "éw_", "éwA_", "éwA1_", "éwA1 _", "éwA1_", "éwA1._"}));
  // Search ends with a full refresh.
  EXPECT_EQ(runs_.back(), (std::vector<std::string>{"-s"}));
}

TEST_F(Prompt, FlashInvertsTheKeyAndRestoresIt) {
  tapKey("q");
  tapKey("Cancel");
  auto got = runSearchKeyboardWithQuery(env_, "war");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->query, "");
  ui::Key q = ui::NewKeyboard(1236, 1648, 998).Keys()[0];
  std::string region =
      Sprintf("top=%d,left=%d,width=%d,height=%d", q.Rect.Y, q.Rect.X, q.Rect.W, q.Rect.H);
  // Find the press: clear, inverted caption, fast refresh; then the release.
  auto opened = std::find(runs_.begin(), runs_.end(), std::vector<std::string>{"-s"});
  auto at = std::find(opened, runs_.end(), std::vector<std::string>{"-k", region, "-b"});
  size_t i = at - runs_.begin();
  ASSERT_LT(i + 3, runs_.size());
  EXPECT_EQ(runs_[i + 1].back(), "q");
  EXPECT_EQ(runs_[i + 1][runs_[i + 1].size() - 2], "-h");
  EXPECT_EQ(runs_[i + 2], (std::vector<std::string>{"-s", region, "-W", "A2"}));
  // The release's plain caption went to texts_, so the clear and the fast refresh follow the press
  // directly in runs_.
  EXPECT_EQ(runs_[i + 3], (std::vector<std::string>{"-k", region, "-b"}));
  EXPECT_EQ(runs_[i + 4], (std::vector<std::string>{"-s", region, "-W", "A2"}));
}

TEST_F(Prompt, EndsOnIdleTimeoutReaderEndAndContext) {
  {
    // The three blocks share one fixture; each run takes its one queued event, and the last finds
    // the queue empty.
    events_.push_back({Input::Kind::kIdle, {}, Ok()});
    auto got = runSearchKeyboardWithQuery(env_, "");
    ASSERT_TRUE(got);
    ASSERT_TRUE(got->ended);
    EXPECT_EQ(got->ended->kind, Input::Kind::kIdle);
  }
  {
    events_.push_back(
        {Input::Kind::kReaderEnded, {}, Unexpected(Error("read touch event: input/output error"))});
    auto got = runSearchKeyboardWithQuery(env_, "");
    ASSERT_TRUE(got);
    ASSERT_TRUE(got->ended);
    EXPECT_EQ(got->ended->kind, Input::Kind::kReaderEnded);
    ASSERT_FALSE(got->ended->result);
    // The reader's error is handed back unchanged inside the input, not turned into the prompt's
    // error.
    EXPECT_EQ(got->ended->result.error().message(), "read touch event: input/output error");
  }
  auto got = runSearchKeyboardWithQuery(env_, "");  // no events: the context ended
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsCanceled(got.error()));
}

TEST_F(Prompt, AFailedOpeningRefreshEndsThePrompt) {
  // Only the bare "-s" full refresh fails, so the opening frame's refresh is the first failure,
  // before any tap.
  screen_.set_runner(testing::ArgsRunner([](const std::vector<std::string>& args) -> Status {
    if (args == std::vector<std::string>{"-s"}) return Unexpected(Error("exit status 1"));
    return Ok();
  }));
  auto got = runSearchKeyboardWithQuery(env_, "");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "fbink refresh: run fbink [-s]: exit status 1");
}

TEST(SearchTemplate, WalksDownTheLevelsAndCachesTheDescription) {
  testing::HttpServer server([](const testing::HttpRequest& r) {
    testing::HttpReply reply;
    if (r.Path() == "/opensearch.xml") {
      reply.body =
          "<OpenSearchDescription xmlns=\"http://a9.com/-/spec/opensearch/1.1/\">"
          "<Url type=\"application/atom+xml\" template=\"/search?q={searchTerms}\"/>"
          "</OpenSearchDescription>";
    } else {
      reply.status = 500;
    }
    return reply;
  });
  auto client = catalog::NewClient();
  SearchTemplates cache;
  const http::Login login(server.URL("/catalog"), "reader", "secret");
  // The top level announces nothing, so the middle level's description is used; the lowest level
  // is never reached.
  std::vector<SearchLink> levels = {{"", ""}, {server.URL("/opensearch.xml"), ""}, {"", ""}};

  for (int i = 0; i < 2; ++i) {
    auto tmpl = resolveSearchTemplate(Context::Background(), *client, levels, login, cache);
    ASSERT_TRUE(tmpl) << tmpl.error().message();
    // A relative template is resolved against the description's address.
    EXPECT_EQ(*tmpl, server.URL("/search?q={searchTerms}"));
  }
  // The second call is served from the cache: one request for two lookups.
  ASSERT_EQ(server.Requests().size(), 1u);
  // The login, made for /catalog on the same server, is sent with the description fetch.
  EXPECT_FALSE(server.Requests()[0].Header("Authorization").empty());

  // A search link typed as an Atom feed is the template itself: nothing is
  // fetched for it.
  std::vector<SearchLink> atom = {
      {server.URL("/opds/search/{searchTerms}"), "application/atom+xml"}};
  auto direct = resolveSearchTemplate(Context::Background(), *client, atom, login, cache);
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_EQ(*direct, server.URL("/opds/search/{searchTerms}"));
  ASSERT_EQ(server.Requests().size(), 1u);

  // A failed fetch is not cached.
  std::vector<SearchLink> broken = {{server.URL("/broken.xml"), ""}};
  for (int i = 0; i < 2; ++i) {
    auto tmpl = resolveSearchTemplate(Context::Background(), *client, broken, login, cache);
    ASSERT_FALSE(tmpl);
    EXPECT_EQ(tmpl.error().message(),
              "search: fetch " + server.URL("/broken.xml") + ": 500 Internal Server Error");
  }
  // The two failed calls each reached the server, raising the count from 1 to 3: failures are not
  // cached.
  EXPECT_EQ(server.Requests().size(), 3u);

  auto none = resolveSearchTemplate(Context::Background(), *client, {{"", ""}}, login, cache);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "this catalog does not support search");
}

}  // namespace
}  // namespace opds::browser
