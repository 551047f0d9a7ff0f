// API answers of a shape the page cannot use, in the engine the program ships with: the table of
// frontend/test/e2e/answers.cases.json (the browser tests run the same table in Chromium), each
// case and answer in turn in one test build of the program under Xvfb, with the fake API server
// of the front end's tests. For every answer the page is reloaded, walked to the view by its own
// buttons, and must show the view's failure text (with "Retry" where the case says so) or what
// the case says is drawn anyway; the navigation (and the profile's tab bar) stays, and nothing
// shows "NaN", "undefined" or "[object Object]". Each case's first failure view is written to
// build/tests/shell/answers/<case>.png. Beside the table: Retry after a failure, and a profile tab
// that cannot be drawn.
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <regex>

#include "games_db.hpp"
#include "window_harness.hpp"

namespace {

using namespace zova_window;

const Value& table() {
  static const Value loaded = [] {
    auto parsed = launcher_lib::json::parse(read_text(ZOVA_SOURCE_DIR "/frontend/test/e2e/answers.cases.json"));
    return parsed ? *parsed : Value::object();
  }();
  return loaded;
}

// What a value the page could not read turns into on the screen.
const std::regex never_shown(R"(\bNaN\b|\bundefined\b|\[object Object\])");

std::vector<std::size_t> case_indexes() {
  std::vector<std::size_t> all;
  if (table().contains("cases"))
    for (std::size_t i = 0; i < table()["cases"].size(); ++i) all.push_back(i);
  return all;
}

// Steps of the table and the checks, by the page's own DOM. A button's name is its aria-label or
// its text; only buttons that are drawn count (as for a person or an accessibility tool).
const char* runner = R"js(
  const named = (b) => (b.getAttribute('aria-label') ?? b.textContent).replace(/\s+/g, ' ').trim();
  const drawn = (e) => e.getClientRects().length > 0;
  const buttons = (scope) => scope ? [...scope.querySelectorAll('button')].filter(drawn) : [];
  const near = (name, wanted) => name.toLowerCase().includes(wanted.toLowerCase());
  const launcher = () => document.querySelector('nav[aria-label="Launcher"]');
  const press = (b) => { if (!b || b.disabled || b.getAttribute('aria-disabled') === 'true') return false; b.click(); return true; };
  window.__answers = {
    step(step) {
      if ('nav' in step) return press(buttons(launcher()).find((b) => named(b) === step.nav));
      if ('tab' in step)
        return press(buttons(document.querySelector('nav[aria-label="Profile sections"]')).find((b) => near(named(b), step.tab)));
      if ('fill' in step) {
        const input = document.querySelector(step.fill);
        if (!input) return false;
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, step.text);
        input.dispatchEvent(new Event('input', {bubbles: true}));
        return true;
      }
      if ('press' in step)
        return press(buttons(document).find((b) => step.partial ? near(named(b), step.press) : named(b) === step.press));
      return buttons(document).some((b) => near(named(b), step.await));
    },
    // The wanted text, on a page that has held still for half a second: a view can draw a failure
    // for a frame before its own read of the same answer starts again.
    shows(entry) {
      const text = document.body.innerText;
      if (!near(text, entry.failure ?? entry.shown)) {
        this.still = null;
        return false;
      }
      if (this.still?.text !== text) this.still = {text, since: performance.now()};
      return performance.now() - this.still.since >= 500;
    },
    report() {
      return {
        text: document.body.innerText,
        retry: buttons(document).some((b) => named(b) === 'Retry'),
        launcher: document.querySelectorAll('nav[aria-label="Launcher"]').length,
        tabBar: document.querySelectorAll('nav[aria-label="Profile sections"]').length,
      };
    },
  };
  return true;
)js";

// One X server, fake API and program for every test of this file; gone before the program ends.
struct Shared {
  Xvfb x;
  TempDir home;
  FakeApi api{true};
  Launcher app{x, home, {{"TZ", "UTC"}, {"LANG", "en_US.UTF-8"}}};
  bool ready = false;
};
std::unique_ptr<Shared> shared;

class SharedGone : public ::testing::Environment {
 public:
  void TearDown() override { shared.reset(); }
};
const auto* const shared_gone = ::testing::AddGlobalTestEnvironment(new SharedGone);

class Answers : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(table().contains("cases")) << "the table of cases cannot be read";
    if (!shared) {
      shared = std::make_unique<Shared>();
      shared->ready = !shared->x.display().empty() && shared->api.listening() && shared->app.ready();
    }
    ASSERT_FALSE(shared->x.display().empty()) << "Xvfb did not start";
    ASSERT_TRUE(shared->api.listening()) << "the fake API server did not start";
    ASSERT_TRUE(shared->ready) << app().stderr_text();
  }

  static Launcher& app() { return shared->app; }

  // The fake API answers `route` with `body` (and every other route as it does by default), the
  // account is signed in or out, the catalog cache is empty, and the page is loaded afresh.
  static void fresh_page(const Value& entry, const Value& body) {
    const bool connection = entry.contains("connection") && entry["connection"] == true;
    const bool signed_in = entry.contains("signedIn") && entry["signedIn"] == true;
    Value set = app().eval("const api = " + js_text(api_origin()) + "; const apiUrl = api + '/api/v1';" +
                           "const route = " + entry["route"].dump() + "; const body = " + body.dump() + ";" +
                           "const connection = " + (connection ? table()["connection"].dump() : "null") + ";" +
                           "const signedIn = " + (signed_in ? "true" : "false") + ";" + R"js(
      const control = (name, payload) => fetch(api + '/__test/' + name, {method: 'POST',
        headers: {'Content-Type': 'application/json'}, body: JSON.stringify(payload)});
      await control('reset', {});
      if (connection !== null) await control('set', {route: 'steam', body: {connection}});
      await control('set', {route, body});
      const saved = await window.__ZOVA_IPC__.invoke('load_account_session', {apiUrl});
      const token = signedIn ? (await (await control('token', {})).json()).token : null;
      await window.__ZOVA_IPC__.invoke('save_account_session', {apiUrl, token, previousToken: saved});
      return true;
    )js");
    ASSERT_EQ(set, true) << set.dump();
    ASSERT_NO_FATAL_FAILURE(forget_catalog());
    app().eval("window.__stale = true; location.reload(); return null;");
    ASSERT_TRUE(page_becomes(app(),
                             "!window.__stale && document.readyState === 'complete' && window.__ZOVA_IPC__ && "
                             "document.querySelector('nav[aria-label=\"Launcher\"]')",
                             start_limit))
        << app().stderr_text();
    ASSERT_EQ(app().eval(runner), true);
  }

  // Inside the shell a catalog read that fails serves the stored copy of an earlier good read: the
  // cases are about the failure path, so no case finds one.
  static void forget_catalog() {
    fs::path file = shared->home.path() / "data" / "com.kemro.zova" / std::string(launcher_lib::games_db::file_name);
    if (!fs::exists(file)) return;
    auto db = launcher_lib::games_db::open_database(file);
    ASSERT_TRUE(db.has_value()) << db.error();
    auto done = launcher_lib::games_db::run_sql_batch(*db, "DELETE FROM catalog_cache;");
    ASSERT_TRUE(done.has_value()) << done.error();
  }
};

std::string case_name(const ::testing::TestParamInfo<std::size_t>& info) {
  std::string name = table()["cases"][info.param]["name"].get<std::string>();
  std::string out;
  bool upper = true;
  for (char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
      upper = false;
    } else if (c == ' ') {
      upper = true;
    }
  }
  return out;
}

TEST_P(Answers, TakesTheFailurePathOrDrawsWhatItCan) {
  const Value& entry = table()["cases"][GetParam()];
  const std::string name = entry["name"].get<std::string>();
  bool shot = false;
  for (const Value& body : entry["bodies"]) {
    SCOPED_TRACE(name + " answered " + body.dump());
    ASSERT_NO_FATAL_FAILURE(fresh_page(entry, body));
    for (const Value& step : entry["steps"])
      ASSERT_TRUE(page_becomes(app(), "window.__answers.step(" + step.dump() + ")"))
          << "step " << step.dump() << " never became possible; the page shows:\n"
          << app().eval("return document.body.innerText").dump();
    ASSERT_TRUE(page_becomes(app(), "window.__answers.shows(" + entry.dump() + ")"))
        << "the page shows:\n"
        << app().eval("return document.body.innerText").dump() << "\nthe API's last requests:\n"
        << app()
               .eval("return (await (await fetch(" + js_text(api_origin()) +
                     " + '/__test/log')).json()).filter(e => e.method !== 'OPTIONS').slice(-12).map(e => [e.method, "
                     "e.path])")
               .dump();
    Value seen = app().eval("return window.__answers.report()");
    ASSERT_TRUE(seen.is_object()) << seen.dump();
    const std::string text = seen["text"].get<std::string>();
    EXPECT_FALSE(std::regex_search(text, never_shown)) << text;
    for (const char* panel : {"This view is unavailable", "This game’s page is unavailable", "This tab is unavailable"})
      EXPECT_EQ(text.find(panel), std::string::npos) << panel << " in:\n" << text;
    EXPECT_EQ(seen["launcher"], 1) << text;
    if (entry.contains("retry") && entry["retry"] == true) {
      EXPECT_EQ(seen["retry"], true) << text;
    }
    if (entry.contains("tabBar") && entry["tabBar"] == true) {
      EXPECT_EQ(seen["tabBar"], 1) << text;
    }
    if (entry.contains("failure") && !shot) {
      fs::path file = fs::path(ZOVA_ANSWERS_SHOT_DIR) / (case_name({GetParam(), 0}) + ".png");
      fs::create_directories(file.parent_path());
      Value taken = app().request(Value{{"snapshot", file.string()}});
      EXPECT_TRUE(taken.contains("ok")) << taken.dump();
      shot = true;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Answers, ::testing::ValuesIn(case_indexes()), case_name);

}  // namespace

namespace {

// After a failure, "Retry" with a good answer shows the view.
using AnswersRetry = Answers;
TEST_F(AnswersRetry, AGoodAnswerAfterRetryShowsTheView) {
  const Value& charts = [] {
    for (const Value& entry : table()["cases"])
      if (entry["route"] == "steamFeatured") return entry;
    return Value();
  }();
  ASSERT_TRUE(charts.is_object());
  ASSERT_NO_FATAL_FAILURE(fresh_page(charts, charts["bodies"][0]));
  for (const Value& step : charts["steps"])
    ASSERT_TRUE(page_becomes(app(), "window.__answers.step(" + step.dump() + ")"));
  ASSERT_TRUE(page_becomes(app(), "window.__answers.shows(" + charts.dump() + ")"));
  Value good = app().eval("const api = " + js_text(api_origin()) +
                          "; const connection = " + table()["connection"].dump() + R"js(;
    await fetch(api + '/__test/reset', {method: 'POST'});
    await fetch(api + '/__test/set', {method: 'POST', headers: {'Content-Type': 'application/json'},
      body: JSON.stringify({route: 'steam', body: {connection}})});
    return true;
  )js");
  ASSERT_EQ(good, true) << good.dump();
  ASSERT_TRUE(page_becomes(app(), "window.__answers.step({press: 'Retry'})"));
  ASSERT_TRUE(page_becomes(app(),
                           "[...document.querySelectorAll('h1, h2, h3, h4')].some(h => h.textContent.trim() === "
                           "'Popular on Steam')"))
      << app().eval("return document.body.innerText").dump();
  Value seen = app().eval("return window.__answers.report()");
  const std::string text = seen["text"].get<std::string>();
  EXPECT_FALSE(std::regex_search(text, never_shown)) << text;
}

}  // namespace

namespace {

// A part of a profile tab that cannot be drawn: the tab shows its own failure with Retry under the
// tab bar, in the frame; Retry draws the tab again once it can be drawn.
using ProfileTabs = Answers;
TEST_F(ProfileTabs, ATabThatCannotBeDrawnKeepsTheTabBar) {
  const Value entry{{"route", "steam"}, {"signedIn", true}, {"connection", true}};
  ASSERT_NO_FATAL_FAILURE(fresh_page(entry, Value{{"connection", table()["connection"]}}));
  ASSERT_EQ(app().eval(R"js(
    const make = document.createElement;
    document.createElement = function (tag, ...rest) {
      if (window.__unmeterable && String(tag).toLowerCase() === 'meter') throw new Error('a meter cannot be drawn');
      return make.call(this, tag, ...rest);
    };
    return true;
  )js"),
            true);
  ASSERT_TRUE(page_becomes(app(), "window.__answers.step({nav: 'Profile'})"));
  ASSERT_TRUE(page_becomes(app(), "window.__answers.step({await: 'Steam & stats'})"));
  app().eval("window.__unmeterable = true; return null;");
  ASSERT_TRUE(page_becomes(app(), "window.__answers.step({tab: 'Steam & stats'})"));
  ASSERT_TRUE(page_becomes(app(), "window.__answers.shows({failure: 'This tab is unavailable'})"))
      << app().eval("return document.body.innerText").dump();
  Value seen = app().eval("return window.__answers.report()");
  EXPECT_EQ(seen["launcher"], 1);
  EXPECT_EQ(seen["tabBar"], 1);
  EXPECT_EQ(seen["retry"], true);
  const std::string text = seen["text"].get<std::string>();
  EXPECT_NE(text.find("Something in its data could not be shown."), std::string::npos) << text;
  EXPECT_EQ(text.find("This view is unavailable"), std::string::npos) << text;
  fs::path file = fs::path(ZOVA_ANSWERS_SHOT_DIR) / "ProfileTabUnavailable.png";
  fs::create_directories(file.parent_path());
  EXPECT_TRUE(app().request(Value{{"snapshot", file.string()}}).contains("ok"));

  app().eval("window.__unmeterable = false; return null;");
  ASSERT_TRUE(page_becomes(app(), "window.__answers.step({press: 'Retry'})"));
  EXPECT_TRUE(page_becomes(app(), "document.querySelector('.steam-dna meter')"))
      << app().eval("return document.body.innerText").dump();
  EXPECT_TRUE(page_becomes(app(), "window.__answers.step({tab: 'Settings'})"));
}

}  // namespace

namespace {

// Inside the shell a catalog answer of the wrong shape serves the copy stored by the last good read
// (as when the API cannot be reached), also after the page is loaded again.
using StoredCatalog = Answers;
TEST_F(StoredCatalog, AWrongShapeAnswerServesTheStoredCatalog) {
  ASSERT_NO_FATAL_FAILURE(fresh_page(Value{{"route", "unused"}}, nullptr));
  ASSERT_TRUE(page_becomes(app(), "window.__answers.step({nav: 'Discover'})"));
  ASSERT_TRUE(page_becomes(app(), "window.__answers.shows({shown: 'Neon Drift'})"));
  Value set = app().eval("const api = " + js_text(api_origin()) + R"js(;
    await fetch(api + '/__test/set', {method: 'POST', headers: {'Content-Type': 'application/json'},
      body: JSON.stringify({route: 'catalog', body: {x: 1}})});
    window.__stale = true; location.reload(); return true;
  )js");
  ASSERT_EQ(set, true) << set.dump();
  ASSERT_TRUE(page_becomes(app(),
                           "!window.__stale && document.readyState === 'complete' && "
                           "document.querySelector('nav[aria-label=\"Launcher\"]')",
                           start_limit));
  ASSERT_EQ(app().eval(runner), true);
  ASSERT_TRUE(page_becomes(app(), "window.__answers.step({nav: 'Discover'})"));
  ASSERT_TRUE(page_becomes(app(), "window.__answers.shows({shown: 'Neon Drift'})"))
      << app().eval("return document.body.innerText").dump();
  Value seen = app().eval("return window.__answers.report()");
  const std::string text = seen["text"].get<std::string>();
  EXPECT_EQ(text.find("The catalog is unavailable"), std::string::npos) << text;
  EXPECT_FALSE(std::regex_search(text, never_shown)) << text;
}

}  // namespace
