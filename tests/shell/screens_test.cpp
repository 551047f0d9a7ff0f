// Screenshots of every view and dialog in the engine the program ships with: one test build of
// the desktop program (zova-launcher-test) under its own Xvfb, talking to the fake API server,
// snapshots its own web view; each picture is compared with tests/shell/baselines/<name>.png.
//
// Adding a view's or a dialog's shot: a TEST_F below that gets the page there and calls SHOT.
//
//   TEST_F(Screens, MyView) {
//     // press a button (its text or aria-label), wait for what the view shows, shoot "my-view"
//     ASSERT_NO_FATAL_FAILURE(press_and_shoot("My view", "document.querySelector('.my-view')", "my-view"));
//   }
//
// or, for a page reached another way, press(), shows() (a JavaScript expression that turns true),
// drag() (a file dragged onto the window), resize(), then SHOT("name"). Every view and dialog is
// also shot at 900 × 600 with a library of 40 games: add a row to the table of views in
// LongLibraryInASmallWindow (its shot is <name>-900).
//
// The tests share one program and run in file order: each starts from a known state (SetUp: no
// game running, no dialog open, the library view at 1360 × 860, no focus). The home folder's
// path is shown as /home/player and every <time> as one fixed text, so that shots do not change
// from run to run.
// A missing baseline is written and the shot fails once: look at it and commit it. After a
// deliberate change of the look, ZOVA_UPDATE_BASELINES=1 rewrites the baselines (look at them).
// Every shot lands in build/tests/shell/screens/, with <name>-diff.png beside a failing one
// (the differing pixels in red).
//
// The comparison forgives font and antialias noise but not a change as small as a focus ring: a
// pixel counts as differing only when no pixel within one pixel of it in the other picture is
// within the channel tolerance; differing pixels that touch (also diagonally) form one cluster;
// a shot fails when one cluster is larger than the specks that noise leaves along text and the
// scaled logo, or when more than a small share of all its pixels differ.
#include <cairo.h>
#include <gtest/gtest.h>

#include <cmath>
#include <tuple>

#include "window_harness.hpp"

namespace {

using namespace zova_window;

constexpr int channel_tolerance = 40;
constexpr double share_tolerance = 0.0015;
// A 2-pixel ring around the smallest control (an 18-pixel check box) is about 200 pixels.
constexpr std::size_t cluster_tolerance = 48;
constexpr const char* shown_home = "/home/player";

// ---- pictures --------------------------------------------------------------------------------

struct Picture {
  int width = 0, height = 0;
  std::vector<std::uint32_t> pixels;  // 0xAARRGGBB
};

std::optional<Picture> read_png(const fs::path& file) {
  cairo_surface_t* s = cairo_image_surface_create_from_png(file.c_str());
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return std::nullopt;
  }
  cairo_surface_flush(s);
  Picture p;
  p.width = cairo_image_surface_get_width(s);
  p.height = cairo_image_surface_get_height(s);
  int stride = cairo_image_surface_get_stride(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  cairo_format_t format = cairo_image_surface_get_format(s);
  p.pixels.resize(static_cast<std::size_t>(p.width) * p.height);
  for (int y = 0; y < p.height; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < p.width; ++x)
      p.pixels[static_cast<std::size_t>(y) * p.width + x] =
          format == CAIRO_FORMAT_RGB24 ? row[x] | 0xff000000u : row[x];
  }
  cairo_surface_destroy(s);
  return p;
}

bool close_colour(std::uint32_t a, std::uint32_t b) {
  for (int shift = 0; shift < 32; shift += 8) {
    int d = static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff);
    if (d > channel_tolerance || d < -channel_tolerance) return false;
  }
  return true;
}

// Whether `a`'s pixel at (x, y) has a close colour within one pixel in `b`.
bool matched_near(const Picture& a, const Picture& b, int x, int y) {
  std::uint32_t colour = a.pixels[static_cast<std::size_t>(y) * a.width + x];
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx) {
      int nx = x + dx, ny = y + dy;
      if (nx >= 0 && ny >= 0 && nx < b.width && ny < b.height &&
          close_colour(colour, b.pixels[static_cast<std::size_t>(ny) * b.width + nx]))
        return true;
    }
  return false;
}

struct Difference {
  std::size_t pixels = 0;           // differing pixels
  std::size_t largest_cluster = 0;  // pixels of the largest group of touching differing pixels
  std::vector<bool> mask;           // per pixel of the shot: differs
};

// The differing pixels of two pictures of one size, and how they cluster.
Difference compare(const Picture& shot, const Picture& baseline) {
  Difference d;
  const int w = shot.width, h = shot.height;
  d.mask.assign(static_cast<std::size_t>(w) * h, false);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (!matched_near(shot, baseline, x, y) || !matched_near(baseline, shot, x, y)) {
        d.mask[static_cast<std::size_t>(y) * w + x] = true;
        ++d.pixels;
      }
  std::vector<bool> seen(d.mask.size(), false);
  std::vector<std::size_t> stack;
  for (std::size_t start = 0; start < d.mask.size(); ++start) {
    if (!d.mask[start] || seen[start]) continue;
    std::size_t size = 0;
    seen[start] = true;
    stack.push_back(start);
    while (!stack.empty()) {
      std::size_t at = stack.back();
      stack.pop_back();
      ++size;
      int x = static_cast<int>(at % w), y = static_cast<int>(at / w);
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          int nx = x + dx, ny = y + dy;
          if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
          std::size_t next = static_cast<std::size_t>(ny) * w + nx;
          if (d.mask[next] && !seen[next]) {
            seen[next] = true;
            stack.push_back(next);
          }
        }
    }
    d.largest_cluster = std::max(d.largest_cluster, size);
  }
  return d;
}

// Noise only: no cluster a shape could make, and few differing pixels in all.
bool within_tolerance(const Difference& d) {
  return d.largest_cluster <= cluster_tolerance &&
         static_cast<double>(d.pixels) / static_cast<double>(d.mask.size()) <= share_tolerance;
}

// The differing pixels in red on a dimmed copy of `shot`.
void write_diff(const Picture& shot, const Difference& d, const fs::path& file) {
  cairo_surface_t* diff = cairo_image_surface_create(CAIRO_FORMAT_RGB24, shot.width, shot.height);
  auto* out = reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(diff));
  int stride = cairo_image_surface_get_stride(diff) / 4;
  for (int y = 0; y < shot.height; ++y)
    for (int x = 0; x < shot.width; ++x) {
      std::size_t i = static_cast<std::size_t>(y) * shot.width + x;
      out[y * stride + x] = d.mask[i] ? 0xffff0000u : (shot.pixels[i] >> 2) & 0x003f3f3fu;
    }
  cairo_surface_mark_dirty(diff);
  cairo_surface_write_to_png(diff, file.c_str());
  cairo_surface_destroy(diff);
}

// The first and last rows of the box [x0, x1) × [y0, y1) that hold a pixel `wanted` picks (red,
// green, blue), or none.
std::optional<std::pair<int, int>> rows_holding(const Picture& p, int x0, int x1, int y0, int y1,
                                                const std::function<bool(int, int, int)>& wanted) {
  std::optional<std::pair<int, int>> rows;
  for (int y = std::max(y0, 0); y < std::min(y1, p.height); ++y)
    for (int x = std::max(x0, 0); x < std::min(x1, p.width); ++x) {
      std::uint32_t c = p.pixels[static_cast<std::size_t>(y) * p.width + x];
      if (wanted(static_cast<int>((c >> 16) & 0xff), static_cast<int>((c >> 8) & 0xff), static_cast<int>(c & 0xff))) {
        rows = rows ? std::pair(rows->first, y) : std::pair(y, y);
        break;
      }
    }
  return rows;
}

// Runs `done` when it goes, also after a failed assertion.
struct Finally {
  std::function<void()> done;
  ~Finally() { done(); }
};

// ---- the program, shared by every shot ---------------------------------------------------------

const fs::path shots_dir = fs::current_path() / "screens";
const fs::path baselines_dir = fs::path(ZOVA_SHELL_TEST_DIR) / "baselines";

// Waits until the page is still, then gives the home folder its shown name: web fonts loaded,
// pictures decoded, finite animations over, and two frames drawn.
std::string settle_script(const fs::path& home) {
  return "const home = " + js_text(home.string()) + ", shown = " + js_text(shown_home) + ";" + R"(
    if (!document.getElementById('zova-shot-style')) {
      const style = document.createElement('style');
      style.id = 'zova-shot-style';
      style.textContent = '* { caret-color: transparent !important; }';
      document.head.appendChild(style);
    }
    await document.fonts.ready;
    const wait = ms => new Promise(r => setTimeout(r, ms));
    // Bounded only against a hang: a loaded machine can take many seconds to load and decode.
    const end = Date.now() + 20000;
    while (Date.now() < end && [...document.images].some(img => !img.complete)) await wait(50);
    await Promise.all([...document.images].filter(img => img.complete).map(img => img.decode().catch(() => null)));
    const finite = () => document.getAnimations().filter(a => a.playState === 'running' &&
      a.effect?.getComputedTiming().endTime !== Infinity);
    while (Date.now() < end + 20000 && finite().length > 0) await wait(50);
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    while (walker.nextNode()) {
      if (walker.currentNode.nodeValue.includes(home))
        walker.currentNode.nodeValue = walker.currentNode.nodeValue.replaceAll(home, shown);
    }
    for (const time of document.querySelectorAll('time')) time.textContent = 'Jan 2, 2026, 10:30 AM';
    for (const input of document.querySelectorAll('input'))
      if (input.value.includes(home)) input.value = input.value.replaceAll(home, shown);
    await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
    return true;)";
}

class Screens : public ::testing::Test {
 protected:
  struct Shared {
    Xvfb x{"1440x900x24"};
    TempDir home;
    fs::path games;
    std::optional<FakeApi> api;
    std::optional<Launcher> app;
  };
  static inline Shared* shared = nullptr;

  static void SetUpTestSuite() {
    shared = new Shared;
    const fs::path& home = shared->home.path();
    shared->games = home / "games";
    prepare_home(home, shared->games);
    shared->api.emplace(true);
    shared->app.emplace(shared->x, shared->home,
                        std::map<std::string, std::optional<std::string>>{{"TZ", "UTC"}, {"LANG", "en_US.UTF-8"}});
  }
  static void TearDownTestSuite() {
    delete shared;
    shared = nullptr;
  }

  // A library of three games (one with a title too long for the side list, one that runs until
  // released), settings with an install folder, and reduced motion for the toolkit and the page.
  static void prepare_home(const fs::path& home, const fs::path& games) {
    write_settings(home, home / "install");
    auto game = [&](const std::string& folder, const std::string& body) {
      fs::path file = games / folder / "start.sh";
      fs::create_directories(file.parent_path());
      std::ofstream(file) << "#!/bin/sh\n" << body;
      fs::permissions(file, fs::perms(0755));
      return file.string();
    };
    std::string release = (home / "release").string();
    Value library = Value::array({
        Value{{"id", "game-neon"},
              {"title", "Neon Drift"},
              {"executable", game("Neon Drift", "exit 0\n")},
              {"catalogId", "steam:1000"},
              {"favorite", true},
              {"collections", Value::array({"Racing"})}},
        Value{{"id", "game-long"},
              {"title", "The Extraordinarily Long Title of a Game That Never Fits Anywhere"},
              {"executable", game("Long", "exit 0\n")},
              {"favorite", false},
              {"collections", Value::array()}},
        Value{{"id", "game-marker"},
              {"title", "Marker Game"},
              {"executable",
               game("Marker", "for i in $(seq 600); do [ -e '" + release + "' ] && exit 0; sleep 0.1; done\n")},
              {"favorite", false},
              {"collections", Value::array()}},
    });
    std::ofstream(home / "data" / "com.kemro.zova" / "library.json") << library.dump();
    fs::create_directories(home / "config" / "gtk-3.0");
    std::ofstream(home / "config" / "gtk-3.0" / "settings.ini") << "[Settings]\ngtk-enable-animations=false\n";
  }

  void SetUp() override {
    ASSERT_NE(shared, nullptr);
    ASSERT_FALSE(shared->x.display().empty()) << "Xvfb did not start";
    ASSERT_TRUE(shared->api->listening()) << "the fake API server did not start";
    static bool ready = [] {
      Launcher& app = *shared->app;
      if (!app.ready()) return false;
      // The pointer rests outside the window, so nothing shows a hover state.
      run_output({"xdotool", "mousemove", "1439", "899"}, tool_env(shared->x));
      return page_becomes(app,
                          "[...document.querySelectorAll('button')].some(b => "
                          "/API connected/.test(b.textContent + (b.getAttribute('aria-label') ?? '')))",
                          start_limit);
    }();
    ASSERT_TRUE(ready) << app().stderr_text();
    ASSERT_NO_FATAL_FAILURE(known_state());
  }

  // Every test (and every row of a table of views) starts from the same page: no game running (a
  // running game changes the game page's buttons), no dialog open, the library view at 1360 × 860
  // (or the size given) scrolled to its top, the pointer outside the window, the focus on nothing
  // and the pointer as the last input.
  static void known_state(int width = 1360, int height = 860) {
    app().eval(page_helpers);
    Value running = app().invoke("window.__ZOVA_IPC__.invoke('game_sessions')");
    ASSERT_EQ(running.dump(), R"({"value":[]})") << "a game from an earlier test still runs";
    close_dialogs();
    if (app().eval("return innerWidth === " + std::to_string(width) +
                   " && innerHeight === " + std::to_string(height)) != true) {
      ASSERT_NO_FATAL_FAILURE(resize(width, height));
    }
    ASSERT_TRUE(press("Library"));
    ASSERT_TRUE(shows("document.querySelector('.library-grid')"));
    rest_pointer();
    app().eval("document.activeElement?.blur(); scrollTo(0, 0); return null;");
  }

  // Signs out through the profile's Account tab.
  static void sign_out() {
    ASSERT_TRUE(press("Profile"));
    ASSERT_TRUE(press("Account"));
    ASSERT_TRUE(press("Sign out"));
    ASSERT_TRUE(shows("!window.__button('Steam Store') && window.__button('Sign in with browser')"));
  }

  static Launcher& app() { return *shared->app; }
  static const fs::path& home() { return shared->home.path(); }

  // Clicks the enabled button with this text or accessible name (waits for one).
  static bool press(const std::string& name) { return page_becomes(app(), "window.__press(" + js_text(name) + ")"); }
  static bool shows(const std::string& expression) { return page_becomes(app(), expression); }
  static void close_dialogs() {
    app().eval(
        "for (const d of document.querySelectorAll('dialog[open]')) "
        "d.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));"
        "return null;");
    page_becomes(app(), "!document.querySelector('dialog[open]')");
    pointer_was_last();
  }
  // As after a click: a dialog opened by press() then shows no keyboard ring.
  static void pointer_was_last() {
    app().eval("document.body.dispatchEvent(new PointerEvent('pointerdown', {bubbles: true})); return null;");
  }

  // Files dragged onto the window, as the shell reports them.
  static Value drag(const std::string& what, const fs::path& file) {
    Value payload = Value(nullptr);
    if (what != "leave")
      payload = Value{{"paths", Value::array({file.string()})}, {"position", Value{{"x", 600}, {"y", 400}}}};
    return app().request(Value{{"emit", "zova://drag-" + what}, {"payload", payload}});
  }

  // A dropped archive of a text file only: the dialog shows the failure and offers a choice. (A
  // drop with an executable installs at once: the dialog shows only "Extracting the archive…".)
  static void open_install_archive_failure() {
    fs::path src = home() / "notes-src";
    fs::create_directories(src / "Notes");
    std::ofstream(src / "Notes" / "readme.txt") << "no game here\n";
    fs::path notes = home() / "Notes_Only.tar.gz";
    run_output({"tar", "-czf", notes.string(), "-C", src.string(), "Notes"}, environment_with({}));
    ASSERT_EQ(drag("enter", notes)["ok"], nullptr);
    ASSERT_EQ(drag("drop", notes)["ok"], nullptr);
    ASSERT_TRUE(shows("document.querySelector('dialog[open] .error-text') && window.__button('Choose archive')"))
        << app().eval("return document.querySelector('dialog[open]')?.innerText ?? window.__notice()").dump();
    app().eval("document.activeElement?.blur(); return null;");  // where the focus lands depends on timing
  }

  // A dropped ZIP with a password: the dialog asks for it.
  static void open_archive_password() {
    fs::path src = home() / "locked-src";
    fs::create_directories(src / "Locked");
    std::ofstream(src / "Locked" / "game.sh") << "#!/bin/sh\nexit 0\n";
    fs::path archive = home() / "Locked_Game.zip";
    fs::remove(archive);
    run_output({"sh", "-c", "cd '" + src.string() + "' && zip -q -r -P secret '" + archive.string() + "' Locked"},
               environment_with({}));
    ASSERT_TRUE(fs::exists(archive));
    ASSERT_EQ(drag("enter", archive)["ok"], nullptr);
    ASSERT_EQ(drag("drop", archive)["ok"], nullptr);
    ASSERT_TRUE(shows("document.querySelector('dialog[open] .archive-password-form input:not(:disabled)')"))
        << app().eval("return document.querySelector('dialog[open]')?.innerText ?? document.body.innerText").dump();
  }

  // Presses a button, waits until the page shows `shown` (a JavaScript expression) and takes the
  // shot `name`.
  static void press_and_shoot(const std::string& button, const std::string& shown, const std::string& name) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(press(button)) << "no enabled button " << button;
    ASSERT_TRUE(shows(shown)) << "the page never showed " << shown;
    ASSERT_NO_FATAL_FAILURE(shot(name));
  }

  // Gives the main window a new size and waits until the page has it.
  static void resize(int width, int height) {
    ASSERT_EQ(app().request(Value{{"resize", Value::array({width, height})}})["ok"], nullptr);
    ASSERT_TRUE(shows("window.innerWidth === " + std::to_string(width) +
                      " && window.innerHeight === " + std::to_string(height)));
  }

  // Clicks the middle of the first element `selector` names with the real pointer.
  static void click_on(const std::string& selector) {
    ASSERT_NO_FATAL_FAILURE(point_at(selector));
    run_output({"xdotool", "click", "1"}, tool_env(shared->x));
  }
  // Moves the real pointer to the middle of the first element `selector` names (the window sits
  // at the screen's top-left corner), once it has stopped moving: a dialog that is still sliding
  // in (slowly, on a busy machine) would take a click somewhere else.
  static void point_at(const std::string& selector) {
    Value at = app().eval(
        "const e = document.querySelector(" + js_text(selector) +
        "); if (!e) return null;"
        "const frame = () => new Promise((done) => requestAnimationFrame(done));"
        "const carries = (t) => t instanceof Node && (t === e || t.contains(e));"
        "let last = '', same = 0; const until = performance.now() + 5000;"
        "while (same < 3 && performance.now() < until) {"
        "  await frame();"
        "  const r = e.getBoundingClientRect();"
        "  const now = [r.x, r.y, r.width, r.height].join();"
        "  const moving = document.getAnimations().some((a) => a.playState === 'running' && carries(a.effect?.target));"
        "  same = now === last && !moving ? same + 1 : 0; last = now;"
        "}"
        "const r = e.getBoundingClientRect(); return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];");
    ASSERT_TRUE(at.is_array()) << selector << ": " << at.dump();
    // The pointer first, and the click once the page has seen it there: on a busy machine the
    // engine takes its time with the motion.
    run_output({"xdotool", "mousemove", at[0].dump(), at[1].dump()}, tool_env(shared->x));
    EXPECT_TRUE(page_becomes(app(), "document.querySelector(" + js_text(selector) + ")?.matches(':hover')"))
        << selector << " under " << at.dump() << ": "
        << app()
               .eval("return document.elementFromPoint(" + at[0].dump() + ", " + at[1].dump() +
                     ")?.outerHTML.slice(0, 160) ?? null")
               .dump();
  }
  // Sets a text field's value as typing would (the page hears an input event).
  static void fill(const std::string& selector, const std::string& text) {
    app().eval("const i = document.querySelector(" + js_text(selector) +
               ");"
               "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(i, " +
               js_text(text) + "); i.dispatchEvent(new Event('input', {bubbles: true})); return null;");
  }
  static void key(const std::string& keys) { run_output({"xdotool", "key", keys}, tool_env(shared->x)); }
  static void rest_pointer() { run_output({"xdotool", "mousemove", "1439", "899"}, tool_env(shared->x)); }

  // A drop-down opened by a click, shot open as `name`, then closed by Escape. Outside a dialog a
  // click on the sidebar's empty part comes first, so that the focus before is the pointer's too.
  static void shoot_open_select(const std::string& selector, const std::string& name) {
    SCOPED_TRACE(name);
    if (app().eval("return !document.querySelector('dialog[open]')") == true) {
      ASSERT_NO_FATAL_FAILURE(click_on(".sidebar-spacer"));
    }
    // The list's window takes the focus from the page, which then restyles the control: wait for
    // the page to hear of it and for two frames after (a busy machine holds the restyle back). A
    // click the toolkit did not turn into an open list (a busy machine may drop one) is tried again
    // after Escape, which closes a list that opened all the same; a shot without it fails.
    bool open = false;
    for (int attempt = 0; attempt < 3 && !open; ++attempt) {
      if (attempt > 0) {
        std::printf("%s: the list did not take the focus; clicking again\n", name.c_str());
        key("Escape");
        ASSERT_TRUE(shows("document.hasFocus()")) << "the page never had the focus back";
      }
      ASSERT_NO_FATAL_FAILURE(click_on(selector));
      open = shows("!document.hasFocus()");
    }
    ASSERT_TRUE(open) << "the drop-down's list never took the focus from the page";
    app().eval("await new Promise(done => requestAnimationFrame(() => requestAnimationFrame(done))); return null;");
    ASSERT_NO_FATAL_FAILURE(screen_shot(name));
    // The list closes, and the page takes the focus back (onto the control, with the keyboard's
    // ring), in its own time: the blur comes after that, or the next shots keep the ring.
    key("Escape");
    ASSERT_TRUE(shows("document.hasFocus()")) << "the list never gave the focus back";
    app().eval("await new Promise(done => requestAnimationFrame(() => requestAnimationFrame(done))); return null;");
    rest_pointer();
    app().eval("document.activeElement?.blur(); return null;");
    ASSERT_TRUE(shows("document.activeElement === document.body || !document.activeElement"));
  }

  // Snapshots the page of a window (the main one by default) as `name` and compares it with the
  // baseline. A test window's title is its label.
  // `fix` runs after the settling, to give changing texts a fixed value.
  static void shot(const std::string& name, const std::string& window = "main", const std::string& fix = "") {
    ASSERT_EQ(app().eval(settle_script(home()), window), true);
    if (!fix.empty()) app().eval(fix + "return null;", window);
    fs::create_directories(shots_dir);
    fs::path file = shots_dir / (name + ".png"), baseline = baselines_dir / (name + ".png");
    fs::remove(shots_dir / (name + "-diff.png"));
    Value request{{"snapshot", file.string()}};
    if (window != "main") request["title"] = window;
    Value answer = app().request(request);
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    ASSERT_NO_FATAL_FAILURE(check(name));
  }

  // The whole screen, with what the toolkit draws over the page (an open drop-down's list), as
  // `name`.
  // The list's own window maps after the page settled, and the page may restyle once more when its
  // window loses the focus to it (a busy machine can delay that past any fixed wait): the screen is
  // grabbed until two grabs in a row are the same.
  static void screen_shot(const std::string& name) {
    ASSERT_EQ(app().eval(settle_script(home())), true);
    fs::create_directories(shots_dir);
    fs::path file = shots_dir / (name + ".png"), before = shots_dir / (name + "-before.png");
    fs::remove(shots_dir / (name + "-diff.png"));
    fs::remove(file);
    bool steady = false;
    for (auto end = Clock::now() + due_limit; !steady && Clock::now() < end;) {
      std::this_thread::sleep_for(300ms);
      if (fs::exists(file)) fs::rename(file, before);
      grab_screen(file);
      ASSERT_TRUE(fs::exists(file)) << "no screen grab";
      if (!fs::exists(before)) continue;
      auto now = read_png(file), then = read_png(before);
      steady = now && then && compare(*now, *then).pixels == 0;
    }
    fs::remove(before);
    ASSERT_NO_FATAL_FAILURE(check(name));
  }

  // The whole screen as a PNG file.
  static void grab_screen(const fs::path& file) {
    const std::string grab =
        "import sys, gi\ngi.require_version('Gdk', '3.0')\nfrom gi.repository import Gdk\n"
        "root = Gdk.get_default_root_window()\n"
        "Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height()).savev(sys.argv[1], 'png', [], "
        "[])\n";
    run_output({"/usr/bin/python3", "-c", grab, file.string()}, tool_env(shared->x));
  }

  static bool tooltip_shown() { return zova_window::tooltip_shown(shared->x); }

  // Compares the shot `name` with its baseline.
  static void check(const std::string& name) {
    fs::path file = shots_dir / (name + ".png"), baseline = baselines_dir / (name + ".png");
    const char* update = std::getenv("ZOVA_UPDATE_BASELINES");
    bool updating = update && std::string(update) == "1";
    if (updating || !fs::exists(baseline)) {
      fs::create_directories(baselines_dir);
      fs::copy_file(file, baseline, fs::copy_options::overwrite_existing);
      if (!updating) ADD_FAILURE() << "new baseline " << baseline << ": look at it and commit it";
      return;
    }
    auto taken = read_png(file), expected = read_png(baseline);
    ASSERT_TRUE(taken && expected) << "unreadable picture " << file << " or " << baseline;
    ASSERT_EQ(std::pair(taken->width, taken->height), std::pair(expected->width, expected->height))
        << name << ": the shot's size differs from the baseline's";
    Difference d = compare(*taken, *expected);
    std::size_t total = static_cast<std::size_t>(taken->width) * taken->height;
    bool passes = within_tolerance(d);
    fs::path diff_file = shots_dir / (name + "-diff.png");
    if (!passes) write_diff(*taken, d, diff_file);
    else if (d.pixels)
      std::printf("%s: %zu of %zu pixels differ, in clusters of at most %zu (within the tolerance)\n", name.c_str(),
                  d.pixels, total, d.largest_cluster);
    EXPECT_TRUE(passes) << name << ": " << d.pixels << " of " << total
                        << " pixels differ from the baseline, the largest cluster " << d.largest_cluster
                        << " pixels; see " << diff_file;
  }
};

#define SHOT(name)                       \
  do {                                   \
    SCOPED_TRACE(name);                  \
    ASSERT_NO_FATAL_FAILURE(shot(name)); \
  } while (0)

// ---- the comparison itself ---------------------------------------------------------------------

TEST(ScreenComparison, AFocusRingFailsWhereAntialiasSpecksPass) {
  Picture baseline{800, 400, std::vector<std::uint32_t>(800 * 400, 0xff09090bu)};
  auto passes = [&](const Picture& shot) { return within_tolerance(compare(shot, baseline)); };
  // A 2-pixel ring 3 pixels around a 90 × 38 button: about 560 pixels, well under the share.
  Picture ring = baseline;
  for (int y = 97; y < 97 + 48; ++y)
    for (int x = 97; x < 97 + 100; ++x)
      if (y < 99 || y >= 143 || x < 99 || x >= 195) ring.pixels[y * 800 + x] = 0xffb4ff39u;
  EXPECT_FALSE(passes(ring));
  // Forty 2 × 2 specks along text, apart from each other: more pixels in all, none of them a shape.
  Picture specks = baseline;
  for (int i = 0; i < 40; ++i)
    for (int dy = 0; dy < 2; ++dy)
      for (int dx = 0; dx < 2; ++dx) specks.pixels[(20 + (i % 4) * 90 + dy) * 800 + 10 + i * 19 + dx] = 0xffd0d0d0u;
  EXPECT_TRUE(passes(specks));
  EXPECT_TRUE(passes(baseline));
}

// ---- the library -------------------------------------------------------------------------------

TEST_F(Screens, LibraryGridAndSideList) {
  SHOT("library");
  // The wall is faint enough for the comparison to pass without it, and the test's cover is one grey
  // pixel: the wall's tiles and the card's cover and gloss must be drawn.
  EXPECT_EQ(app().eval("const tiles = document.querySelectorAll('.cover-wall-tile'); return tiles.length > 0 && "
                       "[...tiles].every(t => t.dataset.ready === 'true') && "
                       "document.querySelectorAll('.library-card canvas[data-ready=\"true\"]').length === 2;"),
            true);
  // The long side-list row with the keyboard focus, then its menu opened by the menu key.
  app().eval("document.querySelector('.installed-game[title^=\"The Extraordinarily\"]').focus(); return null;");
  SHOT("library-row-focus");
  app().eval(
      "document.activeElement.dispatchEvent(new KeyboardEvent('keydown', {key: 'ContextMenu', bubbles: true}));"
      "return null;");
  ASSERT_TRUE(shows("document.activeElement?.getAttribute('role') === 'menuitem'"));
  SHOT("library-context-menu");
  app().eval(
      "document.activeElement.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));"
      "return null;");
  ASSERT_TRUE(shows("!document.querySelector('.library-context-menu')"));
  ASSERT_TRUE(press("Collapse navigation"));
  SHOT("library-compact");
  ASSERT_TRUE(press("Expand navigation"));
}

TEST_F(Screens, LibraryDropDowns) {
  ASSERT_NO_FATAL_FAILURE(shoot_open_select(".library-controls select", "select-library-show-open"));
  ASSERT_NO_FATAL_FAILURE(shoot_open_select(".library-controls label:last-child select", "select-library-sort-open"));
}

// Focus rings follow the keyboard: none on a heading the page focuses after a click opened it,
// none on a clicked control or on the first control of a dialog a click opened, and one on
// whatever the keyboard moves the focus to.
TEST_F(Screens, FocusRingsOnlyForTheKeyboard) {
  ASSERT_NO_FATAL_FAILURE(click_on(".library-card-open[title='Neon Drift']"));
  ASSERT_TRUE(shows("document.activeElement?.id === 'library-game-title'"));
  rest_pointer();
  const std::string ring =
      "(e => getComputedStyle(e).outlineStyle !== 'none' && getComputedStyle(e).outlineWidth !== '0px')";
  EXPECT_EQ(app().eval("return " + ring + "(document.activeElement)"), false)
      << "the script-focused title shows a ring";
  ASSERT_NO_FATAL_FAILURE(click_on(".library-game-sections button:nth-child(2)"));
  ASSERT_TRUE(shows("document.activeElement?.matches('.library-game-sections button:nth-child(2)')"));
  rest_pointer();
  EXPECT_EQ(app().eval("return " + ring + "(document.activeElement)"), false) << "the clicked tab shows a ring";
  // The pointer over the page (the keys go to the window under it), and Tab from the tab.
  run_output({"xdotool", "mousemove", "100", "20"}, tool_env(shared->x));
  key("Tab");
  ASSERT_TRUE(shows("!document.activeElement?.matches('.library-game-sections button:nth-child(2)')"));
  rest_pointer();
  EXPECT_EQ(app().eval("return " + ring + "(document.activeElement)"), true)
      << app().eval("return document.activeElement?.outerHTML.slice(0, 120)").dump();
  app().eval("document.activeElement?.blur(); return null;");

  // A dialog's first control: no ring when a click opened the dialog, a ring when a key did.
  ASSERT_TRUE(press("Library"));
  ASSERT_NO_FATAL_FAILURE(click_on("[aria-label='Manage collections for Neon Drift']"));
  ASSERT_TRUE(shows("document.activeElement?.matches('dialog[open] input[type=checkbox]')"));
  rest_pointer();
  EXPECT_EQ(app().eval("return " + ring + "(document.activeElement)"), false)
      << "clicked open, the check box shows a ring";
  close_dialogs();
  app().eval("document.querySelector(\"[aria-label='Manage collections for Neon Drift']\").focus(); return null;");
  run_output({"xdotool", "mousemove", "100", "20"}, tool_env(shared->x));
  key("Return");
  ASSERT_TRUE(shows("document.activeElement?.matches('dialog[open] input[type=checkbox]')"));
  rest_pointer();
  EXPECT_EQ(app().eval("return " + ring + "(document.activeElement)"), true)
      << "opened by a key, the check box shows no ring";
  close_dialogs();

  // Closed by the pointer (Cancel or the close icon), a dialog hands the focus back to its opener
  // without a ring.
  struct Closing {
    const char* opener;
    const char* closer;
  };
  for (const Closing c :
       {Closing{"[aria-label='Remove Neon Drift from Library']", "dialog[open] .button.secondary"},
        Closing{"[aria-label='Edit Neon Drift']", "dialog[open] [aria-label='Close']"},
        Closing{"[aria-label='Manage collections for Neon Drift']", "dialog[open] .button.secondary"}}) {
    SCOPED_TRACE(c.opener);
    app().eval("document.activeElement?.blur(); return null;");
    ASSERT_NO_FATAL_FAILURE(click_on(c.opener));
    ASSERT_TRUE(shows("document.querySelector('dialog[open]')"));
    ASSERT_NO_FATAL_FAILURE(click_on(c.closer));
    ASSERT_TRUE(shows("!document.querySelector('dialog[open]')"));
    rest_pointer();
    ASSERT_TRUE(shows("document.activeElement?.matches(" + js_text(c.opener) + ")"))
        << app().eval("return document.activeElement?.outerHTML.slice(0, 160)").dump();
    EXPECT_EQ(app().eval("return " + ring + "(document.activeElement)"), false) << "the opener shows a ring";
  }

  // A toggle pressed by a key keeps the focus while its request runs, and after.
  const std::string star = "document.querySelector(\"[aria-label='Favorite Marker Game']\")";
  for (const char* pressed : {"true", "false"}) {
    app().eval(star + ".focus(); return null;");
    run_output({"xdotool", "mousemove", "100", "20"}, tool_env(shared->x));
    key("Return");
    rest_pointer();
    ASSERT_TRUE(shows(star + ".getAttribute('aria-pressed') === '" + pressed + "' && !" + star +
                      ".hasAttribute('aria-disabled')"));
    EXPECT_EQ(app().eval("return document.activeElement === " + star), true)
        << app().eval("return document.activeElement?.outerHTML.slice(0, 160)").dump();
  }

  // A drop-down: no ring while its list is open after a click, nor after a choice with the pointer;
  // one when the keyboard reaches it.
  app().eval("document.activeElement?.blur(); return null;");
  const std::string select = ".library-controls label:last-child select";
  ASSERT_NO_FATAL_FAILURE(click_on(select));
  ASSERT_TRUE(shows("!document.hasFocus()")) << "no list opened";
  EXPECT_EQ(app().eval("return " + ring + "(document.querySelector(" + js_text(select) + "))"), false)
      << "the open drop-down shows a ring";
  // Its second entry, "Last played", one entry's height below the control.
  Value box =
      app().eval("const r = document.querySelector(" + js_text(select) +
                 ").getBoundingClientRect(); return [Math.round(r.x + 20), Math.round(r.bottom + r.height * 0.5)];");
  ASSERT_TRUE(box.is_array()) << box.dump();
  run_output({"xdotool", "mousemove", box[0].dump(), box[1].dump(), "click", "1"}, tool_env(shared->x));
  ASSERT_TRUE(shows("document.hasFocus() && document.activeElement?.matches(" + js_text(select) + ")"));
  rest_pointer();
  EXPECT_EQ(app().eval("return " + ring + "(document.activeElement)"), false) << "the chosen drop-down shows a ring";
  run_output({"xdotool", "mousemove", "100", "20"}, tool_env(shared->x));
  key("shift+Tab");
  key("Tab");
  rest_pointer();
  ASSERT_TRUE(shows("document.activeElement?.matches(" + js_text(select) + ")"));
  EXPECT_EQ(app().eval("return " + ring + "(document.activeElement)"), true) << "reached by Tab, it shows no ring";
  app().eval("const s = document.querySelector(" + js_text(select) +
             "); s.value = 'title'; s.dispatchEvent(new Event('change', {bubbles: true}));"
             "document.activeElement?.blur(); return null;");
}

TEST_F(Screens, LibraryAtTheMinimumWidth) {
  resize(720, 600);
  SHOT("library-720");
  resize(1360, 860);
}

TEST_F(Screens, GamePage) {
  ASSERT_NO_FATAL_FAILURE(
      press_and_shoot("Open details for Neon Drift", "document.querySelector('.library-game-sections')", "game-page"));
}

TEST_F(Screens, AddALocalGame) {
  ASSERT_NO_FATAL_FAILURE(press_and_shoot("Add a game", "document.querySelector('dialog[open] #import-game-title')",
                                          "dialog-add-local-game"));
  if (app().eval("return !!document.querySelector('dialog[open] select')") == true) {
    ASSERT_NO_FATAL_FAILURE(shoot_open_select("dialog[open] select", "select-add-local-game-open"));
  }
}

// The native file chooser keeps the desktop's look: the page's popup colours reach only the
// popups the engine opens for the page (its open drop-down lists, shot above).
TEST_F(Screens, FileChooserKeepsTheDesktopLook) {
  ASSERT_TRUE(press("Add a game"));
  ASSERT_TRUE(shows("document.querySelector('dialog[open] #import-game-title')"));
  fill("dialog[open] input", "Look Game");
  ASSERT_TRUE(press("Choose executable"));
  std::string chooser = find_window(shared->x, "Choose the installed game executable");
  ASSERT_FALSE(chooser.empty()) << "no file chooser";
  // The mean brightness (0 to 1) of the middle of the chooser, where its file list is.
  const std::string measure =
      "import sys, gi\ngi.require_version('Gdk', '3.0')\ngi.require_version('GdkX11', '3.0')\n"
      "from gi.repository import Gdk, GdkX11\n"
      "w = GdkX11.X11Window.foreign_new_for_display(Gdk.Display.get_default(), int(sys.argv[1]))\n"
      "W, H = w.get_width(), w.get_height()\n"
      "p = Gdk.pixbuf_get_from_window(w, W // 4, H // 4, W // 2, H // 2)\n"
      "px, n, rs = p.get_pixels(), p.get_n_channels(), p.get_rowstride()\n"
      "s = [sum(px[y * rs + x * n:y * rs + x * n + 3]) / 765 for y in range(0, p.get_height(), 3)"
      " for x in range(0, p.get_width(), 3)]\n"
      "print(sum(s) / len(s))\n";
  // Measured until it is drawn light (a loaded machine can take seconds to draw it at all).
  std::string brightness;
  eventually(
      [&] {
        brightness = run_output({"/usr/bin/python3", "-c", measure, chooser}, tool_env(shared->x));
        return !brightness.empty() && std::stod(brightness) > 0.6;
      },
      due_limit, 500ms);
  run_output({"xdotool", "windowfocus", "--sync", chooser}, tool_env(shared->x));
  key("Escape");
  ASSERT_TRUE(shows("!window.__button('Waiting for file picker…')")) << "the chooser stays open";
  ASSERT_FALSE(brightness.empty());
  std::printf("file chooser brightness: %s", brightness.c_str());
  EXPECT_GT(std::stod(brightness), 0.6) << "the file chooser's list is drawn dark";
  // The main window has the keyboard again, as for the tests after this one.
  std::string main_window = find_window(shared->x, "ZOVA Launcher");
  ASSERT_FALSE(main_window.empty());
  run_output({"xdotool", "windowfocus", "--sync", main_window}, tool_env(shared->x));
  EXPECT_TRUE(shows("document.hasFocus()"));
}

TEST_F(Screens, EditCollectionsAndRemoveDialogs) {
  ASSERT_NO_FATAL_FAILURE(press_and_shoot("Edit Neon Drift", "document.querySelector('dialog[open] #edit-game-title')",
                                          "dialog-edit-game"));
  close_dialogs();
  ASSERT_NO_FATAL_FAILURE(press_and_shoot("Manage collections for Neon Drift",
                                          "document.querySelector('dialog[open] #collections-title')",
                                          "dialog-collections"));
  close_dialogs();
  ASSERT_NO_FATAL_FAILURE(press_and_shoot("Remove Neon Drift from Library",
                                          "document.querySelector('dialog[open] #remove-game-title')",
                                          "dialog-remove-game"));
}

// ---- archives: the drop overlay, "Install archive" and "Archive password" -----------------------

TEST_F(Screens, ArchiveDropOverlay) {
  fs::path archive = make_game_archive(home() / "overlay", "Dropped_Game.tar.gz");
  ASSERT_EQ(drag("enter", archive)["ok"], nullptr);
  ASSERT_TRUE(shows("document.querySelector('.archive-drop-overlay')"));
  SHOT("archive-drop-overlay");
  ASSERT_EQ(drag("leave", archive)["ok"], nullptr);
  ASSERT_TRUE(shows("!document.querySelector('.archive-drop-overlay')"));
}

TEST_F(Screens, InstallArchive) {
  ASSERT_NO_FATAL_FAILURE(open_install_archive_failure());
  SHOT("dialog-install-archive");
}

TEST_F(Screens, ArchivePassword) {
  ASSERT_NO_FATAL_FAILURE(open_archive_password());
  SHOT("dialog-archive-password");
}

// A drop opens the archive dialog under a pointer that rests on a card: the card's tooltip goes
// although the pointer does not move.
TEST_F(Screens, NoCardTooltipOverADroppedArchivesDialog) {
  Finally put_back{[] {
    close_dialogs();
    rest_pointer();
  }};
  ASSERT_NO_FATAL_FAILURE(point_at(".library-card-open[title='Neon Drift']"));
  ASSERT_TRUE(eventually([] { return tooltip_shown(); })) << "the card's tooltip never showed";
  const std::string pointer = run_output({"xdotool", "getmouselocation"}, tool_env(shared->x));
  ASSERT_NO_FATAL_FAILURE(open_install_archive_failure());
  EXPECT_TRUE(eventually([] { return !tooltip_shown(); })) << "the card's tooltip stays over the dialog";
  EXPECT_EQ(run_output({"xdotool", "getmouselocation"}, tool_env(shared->x)), pointer) << "the pointer moved";
  ASSERT_NO_FATAL_FAILURE(screen_shot("dialog-install-archive-dropped-on-a-card"));
}

// ---- the other views -----------------------------------------------------------------------------

// Every picture of the page in the window decoded and marked loaded (lazy ones below it never
// load), and nothing still loading.
constexpr const char* pictures_settled =
    "[...document.querySelectorAll('main img:not(.cover-wall-tile)')].every(i => !i.checkVisibility() || "
    "i.getBoundingClientRect().top >= innerHeight || (i.complete && i.naturalWidth > 0)) && "
    "[...document.querySelectorAll('[data-ready], [data-loaded]')].every(e => "
    "e.getAttribute('data-ready') !== 'false' && e.getAttribute('data-loaded') !== 'false') && "
    "!/Loading|Checking/.test(document.querySelector('main').innerText)";

TEST_F(Screens, DiscoverAndAStorefrontPage) {
  ASSERT_NO_FATAL_FAILURE(press_and_shoot(
      "Discover", std::string("document.querySelectorAll('.catalog-card').length === 24 && ") + pictures_settled,
      "discover"));
  for (const char* filter : {"Content type", "Game genre", "Steam category or tag"})
    ASSERT_NO_FATAL_FAILURE(shoot_open_select(std::string(".catalog-tools select[aria-label='") + filter + "']",
                                              std::string("select-discover-") + filter + "-open"));
  // The game with screenshots, requirements, DLC and a benchmark sits on the second page.
  ASSERT_TRUE(press("Next"));
  ASSERT_TRUE(shows("document.getElementById('catalog-card-steam:1091500')"));
  app().eval("document.getElementById('catalog-card-steam:1091500').click(); return null;");
  // This machine's processor and memory show in the benchmark panel: one fixed text instead.
  ASSERT_TRUE(shows(std::string("document.querySelector('.performance-panel') && "
                                "document.querySelector('.cover-backdrop img[data-loaded=true]') && ") +
                    pictures_settled))
      << app().eval("return document.querySelector('main').innerText").dump();
  app().eval(
      "for (const e of document.querySelectorAll('.performance-hardware strong')) e.textContent = 'This machine';"
      "document.activeElement?.blur(); return null;");
  SHOT("storefront");
  ASSERT_NO_FATAL_FAILURE(shoot_open_select(".performance-controls select", "select-benchmark-gpu-open"));

  // The test build names a source-search site ("Test Sources"), so the page offers its sources.
  ASSERT_NO_FATAL_FAILURE(press_and_shoot("Find sources", "document.querySelector('dialog[open].storefront-sources')",
                                          "dialog-storefront-sources"));
  ASSERT_TRUE(press("Close download sources"));
  ASSERT_TRUE(shows("!document.querySelector('dialog[open]')"));

  ASSERT_NO_FATAL_FAILURE(press_and_shoot("View screenshot 2",
                                          "(i => i && i.complete && i.naturalWidth > "
                                          "0)(document.querySelector('dialog[open] .storefront-lightbox-picture'))",
                                          "dialog-storefront-lightbox"));
  ASSERT_TRUE(press("Close screenshot"));
  ASSERT_TRUE(shows("!document.querySelector('dialog[open]')"));

  ASSERT_NO_FATAL_FAILURE(press_and_shoot(
      "Achievements", std::string("document.querySelector('.game-achievement-list') && ") + pictures_settled,
      "storefront-achievements"));
  ASSERT_NO_FATAL_FAILURE(
      press_and_shoot("Requirements", "document.querySelector('.storefront-requirements')", "storefront-requirements"));
}

TEST_F(Screens, ProfileAndSettings) {
  ASSERT_NO_FATAL_FAILURE(press_and_shoot("Profile",
                                          "document.querySelector('.profile-area') && "
                                          "!document.querySelector('.profile-area [role=status]')",
                                          "profile-signed-out"));
  // Settings once every panel has its answer: the runtimes detected and the update check done.
  ASSERT_NO_FATAL_FAILURE(
      press_and_shoot("Settings",
                      "document.querySelector('.settings-columns') && "
                      "document.querySelector('.settings-field select:enabled') && "
                      "!/Checking/.test(document.querySelector('.settings-update-status').textContent)",
                      "settings"));
  ASSERT_NO_FATAL_FAILURE(shoot_open_select(".settings-field select", "select-settings-open"));
}

// ---- the overlay page, in a window of its own over a running game ----------------------------------

TEST_F(Screens, OverlayPage) {
  ASSERT_EQ(app().request(Value{{"fake_game", "game-neon"}})["ok"], nullptr);
  Finally end_game{[] {
    app().request(Value{{"close", "game-overlay"}});
    EXPECT_EQ(app().request(Value{{"end_fake_game", "game-neon"}})["ok"], nullptr);
  }};
  ASSERT_EQ(app().request(Value{{"open", "game-overlay"}, {"url", "index.html#game-overlay"}})["ok"], nullptr);
  Value heading;
  eventually([&] {
    heading = app().eval("return document.querySelector('.game-overlay h1')?.textContent ?? null", "game-overlay");
    return heading == "Fake game";
  });
  ASSERT_EQ(heading, "Fake game") << app().eval("return document.body?.innerText ?? null", "game-overlay").dump();
  // The clock and the session time get texts of their own shape, in copies of their elements: the
  // page goes on updating the elements it made every second, which would otherwise write the real
  // time again between these lines and the shot.
  ASSERT_NO_FATAL_FAILURE(shot("overlay", "game-overlay",
                               "const fix = (selector, text) => {"
                               "  const made = document.querySelector(selector), copy = made.cloneNode(false);"
                               "  copy.textContent = text;"
                               "  made.replaceWith(copy);"
                               "};"
                               "fix('.game-overlay-clock time', '10:30 AM');"
                               "fix('.game-overlay-clock span', 'Fri, Jan 2');"
                               "fix('.game-overlay-session time', '01:02:05');"));
}

// ---- a running game: "Stop {title}?" --------------------------------------------------------------

TEST_F(Screens, StopARunningGame) {
  ASSERT_TRUE(press("Open details for Marker Game"));
  ASSERT_TRUE(press("Play"));
  ASSERT_TRUE(shows("document.querySelector('.game-session-status')?.textContent.trim() === 'Playing'"))
      << app().eval("return window.__notice()").dump();
  ASSERT_NO_FATAL_FAILURE(
      press_and_shoot("Stop", "document.querySelector('dialog[open].game-session-confirm')", "dialog-stop-game"));
  ASSERT_TRUE(press("Stop game"));
  EXPECT_TRUE(page_becomes(app(), "window.__button('Play')"));
}

// A catalog card with a 120-character title and a long summary (both end in an ellipsis), found
// through the search field, whose clear button is drawn in the page's look.
TEST_F(Screens, LongCatalogTitleAndTheSearchFieldsClearButton) {
  const std::string api = "const api = " + js_text(api_origin()) + ";";
  const std::string set_catalog =
      "const set = list => fetch(api + '/__test/set', {method: 'POST', headers: {'Content-Type': "
      "'application/json'}, body: JSON.stringify({route: 'catalog', body: list})});";
  Value added = app().eval(api + set_catalog + R"js(
    window.__catalog = await (await fetch(api + '/api/v1/catalog')).json();
    const title = 'Longwinded ' + 'A very long fixture title that keeps going and going '.repeat(3);
    await set([...window.__catalog, {id: 'zova-longwinded', title: title.slice(0, 120),
      summary: 'A summary long enough to need more than two lines in the card, so that it is cut short. '.repeat(3),
      genre: 'Puzzle', genres: ['Puzzle'], releaseYear: 2024, contentType: 'game'}]);
    return true;
  )js");
  ASSERT_EQ(added, true) << added.dump();
  Finally put_back{[&] {
    app().eval(api + set_catalog + "await set(window.__catalog); return null;");
    fill(".search input", "");
    (void)press("Refresh catalog");
  }};
  ASSERT_TRUE(press("Discover"));
  ASSERT_TRUE(press("Refresh catalog"));
  fill(".search input", "Longwinded");
  ASSERT_TRUE(shows(std::string("document.querySelectorAll('.catalog-card').length === 1 && "
                                "document.getElementById('catalog-card-zova-longwinded') && ") +
                    pictures_settled));
  rest_pointer();
  app().eval("document.activeElement?.blur(); return null;");
  SHOT("discover-long-title");
  resize(900, 600);
  SHOT("discover-long-title-900");
  resize(1360, 860);
}

// The search field's clear button sits on the middle of the field's text line (within a pixel) at
// both window sizes. For the measure the page paints the cross green and the selected text's
// line magenta; a grab of the screen shows the selection, which the page's own snapshot leaves out.
TEST_F(Screens, SearchFieldsClearButtonOnTheTextLine) {
  Finally put_back{[] {
    app().eval("document.getElementById('zova-measure')?.remove(); document.activeElement?.blur(); return null;");
    fill(".search input", "");
    rest_pointer();
  }};
  for (const auto& [width, height, name] :
       {std::tuple(1360, 860, "library-search-typed"), std::tuple(900, 600, "library-search-typed-900")}) {
    SCOPED_TRACE(name);
    ASSERT_NO_FATAL_FAILURE(known_state(width, height));
    fill(".search input", "Neon");
    ASSERT_TRUE(shows("document.querySelectorAll('.library-card').length === 1"));
    SHOT(name);
    // The pointer over the window, where nothing changes under it: the window has the keyboard
    // and draws the selection as selected.
    run_output({"xdotool", "mousemove", "100", "20"}, tool_env(shared->x));
    Value box = app().eval(R"js(
      const style = document.createElement('style');
      style.id = 'zova-measure';
      style.textContent = '.search input::-webkit-search-cancel-button { background-color: rgb(0, 255, 0) !important; }' +
        '.search input::selection { background: rgb(255, 0, 255) !important; color: rgb(255, 0, 255) !important; }' +
        '* { caret-color: transparent !important; }';
      document.head.append(style);
      const input = document.querySelector('.search input');
      input.focus();
      input.select();
      await new Promise(done => requestAnimationFrame(() => requestAnimationFrame(done)));
      const r = input.getBoundingClientRect();
      return [Math.round(r.left), Math.round(r.top), Math.round(r.right), Math.round(r.bottom)];
    )js");
    ASSERT_TRUE(box.is_array()) << box.dump();
    const int left = box[0].get<int>(), top = box[1].get<int>(), right = box[2].get<int>(), bottom = box[3].get<int>();
    // The text ("Neon") starts after the search icon; the cross sits at the right end.
    auto cross = [](int r, int g, int b) { return g - std::max(r, b) > 100; };
    auto line = [](int r, int g, int b) { return std::min(r, b) - g > 100; };
    std::optional<std::pair<int, int>> cross_rows, line_rows;
    fs::path file = shots_dir / (std::string(name) + "-measure.png");
    // Grabbed until the selection and the cross are drawn (a busy machine takes its time).
    eventually(
        [&] {
          grab_screen(file);
          auto picture = read_png(file);
          if (!picture) return false;
          cross_rows = rows_holding(*picture, right - 40, right - 2, top + 1, bottom - 1, cross);
          line_rows = rows_holding(*picture, left + 34, left + 140, top + 1, bottom - 1, line);
          return cross_rows && line_rows;
        },
        due_limit, 200ms);
    ASSERT_TRUE(cross_rows && line_rows) << "no cross or no selected text line in " << file;
    const double cross_middle = (cross_rows->first + cross_rows->second + 1) / 2.0;
    const double line_middle = (line_rows->first + line_rows->second + 1) / 2.0;
    std::printf("%s: the cross's middle at %.1f, the text line's at %.1f (field %d to %d)\n", name, cross_middle,
                line_middle, top, bottom);
    EXPECT_LE(std::abs(cross_middle - line_middle), 1.0)
        << "cross rows " << cross_rows->first << "-" << cross_rows->second << ", text line rows " << line_rows->first
        << "-" << line_rows->second;
    app().eval("document.getElementById('zova-measure').remove(); document.activeElement?.blur(); return null;");
    fill(".search input", "");
    rest_pointer();
  }
}

// ---- signed in: profile, Steam and wishlist views, and the profile upload ----------------------------

// Signs in through the saved sign-in, with an account that has a profile, friends and a linked
// Steam account, then reloads the page so that it restores the sign-in. `adjust` (a script) may
// change the Steam connection (`connection`) and achievement status (`achievements`) first.
void sign_in_as_test_pilot(Launcher& app, const std::string& adjust = "") {
  zova_window::sign_in_with_steam(app, R"js(
    await set('dashboard', {
      profile: {displayName: 'Test Pilot', username: 'testpilot', createdAt: '2025-03-01T12:00:00Z'},
      achievements: [
        {id: 'a', name: 'First flight', description: 'Take off for the first time.', unlockedAt: '2025-04-02T00:00:00Z'},
        {id: 'b', name: 'Long haul', description: 'Fly for ten hours.', unlockedAt: null}],
      friends: [
        {id: 'f1', displayName: 'Ada', username: 'ada', status: 'incoming'},
        {id: 'f2', displayName: 'Grace', username: 'grace', status: 'friend'}]});
    const connection = {
      steamId: '76561190000000000', syncedAt: '2026-01-01T10:00:00Z', profileSyncVersion: 3, statisticsConfigured: true,
      ownedGames: 42, friendCount: 7, level: 12,
      games: [
        {appId: 1000, title: 'Neon Drift', minutes: 750, recentMinutes: 90, genres: ['Racing', 'Arcade']},
        {appId: 1001, title: 'Crystal Caves', minutes: 300, genres: ['Puzzle']},
        {appId: 1002, title: 'Unplayed', minutes: 0}],
      badges: [{id: 'b1', badgeId: 7, appId: 1000, foil: true, level: 2, xp: 1200}],
      inventory: [{id: 'i1', name: 'Skyline', type: 'Profile Background', amount: 2}],
      showcase: {badgeId: 'b1', backgroundId: null},
      wishlist: [{appId: 1003}]};
    const achievements = {unlocked: 12, totalAchievements: 40, synced: 2, totalGames: 3, pending: 0, unavailable: 1,
      games: [{appId: 1000, title: 'Neon Drift', unlocked: 10, total: 30}, {appId: 1001, title: 'Crystal Caves', unlocked: 2, total: 10}]};
)js" + adjust + R"js(
    await set('steam', {connection});
    await set('steamAchievements', achievements);
  )js");
}

TEST_F(Screens, SignedInProfileSteamAndWishlist) {
  ASSERT_NO_FATAL_FAILURE(sign_in_as_test_pilot(app()));
  ASSERT_NO_FATAL_FAILURE(press_and_shoot("Profile",
                                          "document.querySelector('.profile-friends') && "
                                          "document.querySelectorAll('.profile-metric-group').length === 2",
                                          "profile-account"));
  ASSERT_NO_FATAL_FAILURE(
      press_and_shoot("Steam & stats", "document.querySelector('.steam-dna meter')", "profile-steam"));
  // The Gamer DNA meters, nearer.
  app().eval("document.querySelector('.steam-dna').scrollIntoView({block: 'center'}); return null;");
  SHOT("profile-steam-dna");
  ASSERT_NO_FATAL_FAILURE(shoot_open_select(".steam-select select", "select-featured-badge-open"));
  app().eval("scrollTo(0, 0); return null;");
  ASSERT_NO_FATAL_FAILURE(
      press_and_shoot("Steam Store", "document.querySelectorAll('.steam-shelf-card').length > 3", "steam-store"));
  ASSERT_NO_FATAL_FAILURE(press_and_shoot("Wishlist", "document.querySelector('.steam-shelf-card')", "wishlist"));
}

// The desktop engine's canvas writes PNG when asked for WebP: the upload must still arrive as a
// real WebP (and a JPEG pick as a JPEG), at the slot's size.
TEST_F(Screens, ProfileUploadKeepsItsTypeInTheDesktopEngine) {
  ASSERT_TRUE(press("Profile"));
  ASSERT_TRUE(press("Account"));
  ASSERT_TRUE(shows("window.__button('Edit profile') && !window.__button('Edit profile').disabled"));
  ASSERT_TRUE(press("Edit profile"));
  ASSERT_TRUE(shows("document.querySelector('.profile-editor')"));
  Value picked = app().eval(R"js(
    const picture = async (type, width, height) => {
      const canvas = document.createElement('canvas');
      canvas.width = width; canvas.height = height;
      const g = canvas.getContext('2d');
      g.fillStyle = '#3050a0'; g.fillRect(0, 0, width, height);
      g.fillStyle = '#f0c040'; g.fillRect(width / 4, height / 4, width / 2, height / 2);
      return new Promise(resolve => canvas.toBlob(resolve, type));
    };
    const pick = async (label, blob, name, type) => {
      const input = document.querySelector(`input[aria-label="${label}"]`);
      const files = new DataTransfer();
      files.items.add(new File([blob], name, {type}));
      input.files = files.files;
      input.dispatchEvent(new Event('change', {bubbles: true}));
    };
    await pick('Upload profile picture', await picture('image/png', 1000, 500), 'wide.png', 'image/png');
    const jpeg = await picture('image/jpeg', 400, 300);
    if (jpeg.type !== 'image/jpeg') return 'no JPEG from the canvas: ' + jpeg.type;
    await pick('Upload profile banner', jpeg, 'banner.jpg', 'image/jpeg');
    return true;
  )js");
  ASSERT_EQ(picked, true) << picked.dump();
  ASSERT_TRUE(page_becomes(app(),
                           "document.querySelectorAll('.profile-editor-preview img[src^=\"data:\"]').length === 2 && "
                           "!document.querySelector('.profile-editor fieldset:disabled')"))
      << app().eval("return document.querySelector('.profile-editor')?.innerText").dump();
  ASSERT_TRUE(press("Save"));
  ASSERT_TRUE(shows("!document.querySelector('.profile-editor')"));
  Value parts = app().eval("const api = " + js_text(api_origin()) + ";" + R"js(
    const log = await (await fetch(api + '/__test/log')).json();
    const upload = log.filter(e => e.method === 'PATCH').at(-1);
    const kind = magic => magic.startsWith('52494646') && magic.slice(16, 24) === '57454250' ? 'webp'
                        : magic.startsWith('ffd8ff') ? 'jpeg' : 'other ' + magic;
    return upload.parts.filter(p => p.filename).map(p => [p.name, p.filename, p.contentType, kind(p.magic)]);
  )js");
  // RIFF....WEBP, and a JPEG's start-of-image marker
  EXPECT_EQ(parts, Value::parse(R"([["avatar","avatar","image/webp","webp"],["banner","banner","image/jpeg","jpeg"]])"))
      << parts.dump();
  // Signed out again for the shots that follow.
  ASSERT_TRUE(press("Sign out"));
  ASSERT_TRUE(shows("!window.__button('Steam Store') && window.__button('Sign in with browser')"));
}

// Steam titles of 120 characters (games, achievement rows, a badge named after a game, an
// inventory item) end in an ellipsis inside their panels at every window size: nothing in a panel
// reaches past it, the panels do not overlap, "Sync all achievements" and the hours beside the
// titles stay inside, and the page is never wider than the window.
TEST_F(Screens, LongSteamTitlesStayInTheirPanels) {
  ASSERT_NO_FATAL_FAILURE(sign_in_as_test_pilot(app(), R"js(
    const long = name => (name + ', a Steam title that goes on well past the edge of any panel it is shown in, '
      + 'and then on some more').slice(0, 120);
    connection.games = [
      {appId: 1000, title: long('Neon Drift'), minutes: 750, recentMinutes: 90, genres: ['Racing', 'Arcade']},
      {appId: 1001, title: long('Crystal Caves'), minutes: 300, genres: ['Puzzle']},
      {appId: 1004, title: long('Harbour Lights'), minutes: 75, recentMinutes: 30, genres: ['Adventure']},
      {appId: 1002, title: 'Unplayed', minutes: 0}];
    connection.inventory = [{id: 'i1', name: long('Skyline profile background'), type: 'Profile Background', amount: 2}];
    achievements.games = connection.games.slice(0, 3).map((game, i) => ({appId: game.appId, title: game.title,
      unlocked: 10 - i, total: 30}));
  )js"));
  Finally signed_out{[] {
    (void)press("Profile");
    (void)press("Account");
    (void)press("Sign out");
    (void)shows("!window.__button('Steam Store') && window.__button('Sign in with browser')");
  }};
  // What lies outside its panel or the window, as texts.
  const std::string faults = R"js(
    const faults = [], width = innerWidth;
    const page = document.scrollingElement.scrollWidth;
    if (page > width) faults.push(`the page is ${page} px wide in a ${width} px window`);
    const name = e => `${e.tagName.toLowerCase()}${e.className && typeof e.className === 'string' ? '.' + e.className.trim().replaceAll(' ', '.') : ''} "${(e.textContent ?? '').trim().slice(0, 24)}"`;
    const inside = (r, o) => r.left >= o.left - 0.5 && r.right <= o.right + 0.5 && r.top >= o.top - 0.5 && r.bottom <= o.bottom + 0.5;
    const panels = [...document.querySelectorAll('.steam-panel')];
    panels.forEach((panel, i) => {
      const p = panel.getBoundingClientRect();
      if (p.left < 0 || p.right > width) faults.push(`panel ${name(panel.querySelector('h2'))} spans ${p.left} to ${p.right}`);
      for (const e of panel.querySelectorAll('*')) {
        const r = e.getBoundingClientRect();
        if (r.width > 0 && r.height > 0 && !inside(r, p)) faults.push(`${name(e)} leaves its panel ${name(panel.querySelector('h2'))}`);
      }
      for (const other of panels.slice(i + 1)) {
        const o = other.getBoundingClientRect();
        if (o.left < p.right && p.left < o.right && o.top < p.bottom && p.top < o.bottom)
          faults.push(`${name(panel.querySelector('h2'))} and ${name(other.querySelector('h2'))} overlap`);
      }
    });
    const titles = [...document.querySelectorAll('.steam-rows .text-button, .steam-badges strong, .steam-inventory strong')]
      .filter(t => t.textContent.length >= 100);
    if (titles.length !== 8) faults.push(`${titles.length} long titles shown, not 8`);
    // Each title ends in an ellipsis where it does not fit (a wide window has room for some); those
    // of the game summary, half the width at most, never fit.
    for (const t of titles) {
      const style = getComputedStyle(t);
      if (!(style.textOverflow === 'ellipsis' && style.overflowX === 'hidden' && style.whiteSpace === 'nowrap'))
        faults.push(`${name(t)} would not end in an ellipsis`);
      if (t.closest('.steam-columns') && !(t.scrollWidth > t.clientWidth))
        faults.push(`${name(t)} in the game summary is not cut short`);
    }
    const own = e => e.closest('.steam-panel').getBoundingClientRect();
    const sync = window.__button('Sync all achievements');
    if (!sync || !inside(sync.getBoundingClientRect(), own(sync)) || sync.getBoundingClientRect().right > width)
      faults.push('"Sync all achievements" is outside its panel or the window');
    for (const hours of document.querySelectorAll('.steam-rows .steam-data')) {
      const r = hours.getBoundingClientRect(), row = hours.parentElement.getBoundingClientRect();
      if (!inside(r, own(hours)) || r.right > width || Math.abs(r.right - row.right) > 0.5 || r.height > 1.5 * parseFloat(getComputedStyle(hours).lineHeight || '20'))
        faults.push(`${name(hours)} is not at the end of its row inside its panel, on one line`);
    }
    return faults;
  )js";
  for (const auto& [width, height, suffix] :
       {std::tuple(1360, 860, ""), std::tuple(900, 600, "-900"), std::tuple(720, 600, "-720")}) {
    SCOPED_TRACE(width);
    ASSERT_NO_FATAL_FAILURE(known_state(width, height));
    ASSERT_TRUE(press("Profile"));
    ASSERT_TRUE(press("Steam & stats"));
    ASSERT_TRUE(
        shows("document.querySelector('.steam-dna meter') && document.querySelectorAll('.steam-rows li').length === 6"))
        << app().eval("return document.querySelector('main').innerText").dump();
    app().eval("document.activeElement?.blur(); return null;");
    EXPECT_EQ(app().eval(faults), Value::array()) << "at " << width << " × " << height;
    SHOT(std::string("profile-steam-long-titles") + suffix);
    app().eval("document.querySelector('.steam-columns').scrollIntoView({block: 'start'}); return null;");
    SHOT(std::string("profile-steam-long-titles-summary") + suffix);
  }
}

// ---- a long library in a small window --------------------------------------------------------------

// Opens the storefront page of the catalog game with screenshots, requirements, DLC and a
// benchmark (on Discover's second page), this machine's processor and memory shown as one fixed
// text, the focus on nothing.
void open_storefront(Launcher& app) {
  ASSERT_TRUE(page_becomes(app, "window.__press('Discover')"));
  ASSERT_TRUE(page_becomes(app, "document.querySelectorAll('.catalog-card').length === 24"));
  ASSERT_TRUE(page_becomes(app, "window.__press('Next')"));
  ASSERT_TRUE(page_becomes(app, "document.getElementById('catalog-card-steam:1091500')"));
  app.eval("document.getElementById('catalog-card-steam:1091500').click(); return null;");
  ASSERT_TRUE(page_becomes(app, std::string("document.querySelector('.performance-panel') && "
                                            "document.querySelector('.cover-backdrop img[data-loaded=true]') && ") +
                                    pictures_settled))
      << app.eval("return document.querySelector('main').innerText").dump();
  app.eval(
      "for (const e of document.querySelectorAll('.performance-hardware strong')) e.textContent = 'This machine';"
      "document.activeElement?.blur(); return null;");
}

// 37 more games (40 in all) at 900 × 600: the sidebar's list scrolls between its heading and the
// foot, which stays in view and usable, and the keyboard moving through the list scrolls it; then
// every other view and dialog in that window, each shot as <its shot's name>-900.
TEST_F(Screens, LongLibraryInASmallWindow) {
  // 37 more games, imported from a games folder saved for the while.
  fs::path shelf = home() / "shelf";
  Value paths = Value::array();
  for (int i = 1; i <= 37; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "Shelf Game %02d", i);
    fs::path file = shelf / name / "start.sh";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "#!/bin/sh\nexit 0\n";
    fs::permissions(file, fs::perms(0755));
    paths.push_back(file.string());
  }
  fs::path settings_file = home() / "data" / "com.kemro.zova" / "settings.json";
  Value settings = Value::parse(read_text(settings_file));
  settings["gameDirectories"] = Value::array({shelf.string()});
  std::ofstream(settings_file) << settings.dump();
  auto reload = [] {
    app().eval("window.__before_reload = true; location.reload(); return null;");
    return page_becomes(
        app(),
        "!window.__before_reload && document.readyState === 'complete' && !!document.querySelector('.library-grid') && "
        "[...document.querySelectorAll('button')].some(b => /API connected/.test(b.textContent))",
        start_limit);
  };
  // The library of three and the window's size come back whatever happens below.
  Finally put_back{[&] {
    close_dialogs();
    for (const auto& path : paths)
      (void)app().invoke(
          "(async () => { const games = await window.__ZOVA_IPC__.invoke('list_games');"
          " const g = games.find(g => g.executable === " +
          path.dump() +
          ");"
          " return g ? window.__ZOVA_IPC__.invoke('remove_game', {id: g.id}) : null; })()");
    settings["gameDirectories"] = Value::array();
    std::ofstream(settings_file) << settings.dump();
    EXPECT_TRUE(reload());
    app().eval(page_helpers);
    app().request(Value{{"resize", Value::array({1360, 860})}});
    EXPECT_TRUE(shows("document.querySelectorAll('.installed-game').length === 3"));
  }};
  Value added = app().invoke("window.__ZOVA_IPC__.invoke('import_scanned_games', {paths: " + paths.dump() + "})");
  ASSERT_TRUE(added.contains("value") && added["value"].size() == 40u) << added.dump().substr(0, 300);
  ASSERT_TRUE(reload());
  ASSERT_NO_FATAL_FAILURE(known_state(900, 600));
  ASSERT_TRUE(shows("document.querySelector('#installed-rail-title span')?.textContent === '40'"));
  SHOT("library-900-long");
  // The page's and the side list's scroll bars, which the page's own snapshot leaves out.
  ASSERT_NO_FATAL_FAILURE(screen_shot("library-900-long-scroll-bars"));

  // The foot: inside the window, and what a click at its middle reaches.
  const std::string reachable =
      "(sel => { const r = document.querySelector(sel).getBoundingClientRect();"
      " return r.bottom <= innerHeight && document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2)"
      "?.closest(sel) !== null; })";
  EXPECT_EQ(app().eval("return " + reachable + "('.sidebar-toggle')"), true);
  EXPECT_EQ(app().eval("return " + reachable + "('.api-status')"), true);
  EXPECT_EQ(
      app().eval("const s = document.querySelector('.installed-rail-scroll'); return s.scrollHeight > s.clientHeight"),
      true)
      << "the list scrolls inside the sidebar";

  // Tab through the list from its first row: the focused row is shown inside the list's area.
  app().eval("document.querySelector('.installed-game').focus(); return null;");
  run_output({"xdotool", "mousemove", "100", "20"}, tool_env(shared->x));
  for (int i = 0; i < 12; ++i) key("Tab");
  rest_pointer();
  ASSERT_TRUE(shows("document.activeElement?.title === 'Shelf Game 11'"))
      << app().eval("return document.activeElement?.outerHTML.slice(0, 160)").dump();
  EXPECT_EQ(app().eval("const s = document.querySelector('.installed-rail-scroll'), a = s.getBoundingClientRect(),"
                       " r = document.activeElement.getBoundingClientRect();"
                       " return r.top >= a.top - 1 && r.bottom <= a.bottom + 1 && s.scrollTop > 0"),
            true);
  app().eval(
      "document.activeElement?.blur(); document.querySelector('.installed-rail-scroll').scrollTop = 0; return null;");

  ASSERT_TRUE(press("Neon Drift"));
  ASSERT_TRUE(shows("document.querySelector('.library-game-sections')"));
  app().eval(
      "document.activeElement?.blur(); document.querySelector('.installed-rail-scroll').scrollTop = 0; return null;");
  SHOT("game-page-900-long");

  // Every other view and dialog: how to open it from the library view and, when Escape does not
  // close it, how to leave it.
  auto to = [](std::string button, std::string shown) {
    return [=] {
      ASSERT_TRUE(press(button)) << "no enabled button " << button;
      ASSERT_TRUE(shows(shown)) << "the page never showed " << shown;
    };
  };
  auto signed_in = [](std::vector<std::string> buttons, std::string shown) {
    return [=] {
      if (app().eval("return !!window.__button('Steam Store')") != true) {
        ASSERT_NO_FATAL_FAILURE(sign_in_as_test_pilot(app()));
      }
      for (const auto& button : buttons) ASSERT_TRUE(press(button)) << "no enabled button " << button;
      ASSERT_TRUE(shows(shown)) << "the page never showed " << shown;
    };
  };
  struct View {
    std::string name;
    std::function<void()> open;
    std::function<void()> leave = [] {};
  };
  fs::path dropped = make_game_archive(home() / "overlay-900", "Dropped_Game.tar.gz");
  const std::vector<View> views = {
      {"library-context-menu",
       [] {
         app().eval(
             "const row = document.querySelector('.installed-game[title=\"Marker Game\"]'); row.focus();"
             "row.dispatchEvent(new KeyboardEvent('keydown', {key: 'ContextMenu', bubbles: true})); return null;");
         ASSERT_TRUE(shows("document.activeElement?.getAttribute('role') === 'menuitem'"));
       },
       [] {
         app().eval(
             "document.activeElement.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));"
             "return null;");
         EXPECT_TRUE(shows("!document.querySelector('.library-context-menu')"));
       }},
      {"dialog-add-local-game", to("Add a game", "document.querySelector('dialog[open] #import-game-title')")},
      {"dialog-edit-game", to("Edit Neon Drift", "document.querySelector('dialog[open] #edit-game-title')")},
      {"dialog-collections",
       to("Manage collections for Neon Drift", "document.querySelector('dialog[open] #collections-title')")},
      {"dialog-remove-game",
       to("Remove Neon Drift from Library", "document.querySelector('dialog[open] #remove-game-title')")},
      {"archive-drop-overlay",
       [&] {
         ASSERT_EQ(drag("enter", dropped)["ok"], nullptr);
         ASSERT_TRUE(shows("document.querySelector('.archive-drop-overlay')"));
       },
       [&] {
         drag("leave", dropped);
         EXPECT_TRUE(shows("!document.querySelector('.archive-drop-overlay')"));
       }},
      {"dialog-install-archive", [] { open_install_archive_failure(); }},
      {"dialog-archive-password", [] { open_archive_password(); }},
      {"dialog-stop-game",
       [] {
         ASSERT_TRUE(press("Open details for Marker Game"));
         ASSERT_TRUE(press("Play"));
         ASSERT_TRUE(shows("document.querySelector('.game-session-status')?.textContent.trim() === 'Playing'"))
             << app().eval("return window.__notice()").dump();
         ASSERT_TRUE(press("Stop"));
         ASSERT_TRUE(shows("document.querySelector('dialog[open].game-session-confirm')"));
       },
       [] {
         EXPECT_TRUE(press("Stop game"));
         EXPECT_TRUE(page_becomes(app(), "window.__button('Play')"));
       }},
      {"discover",
       to("Discover", std::string("document.querySelectorAll('.catalog-card').length === 24 && ") + pictures_settled)},
      {"storefront", [] { open_storefront(app()); }},
      {"dialog-storefront-sources",
       [] {
         ASSERT_NO_FATAL_FAILURE(open_storefront(app()));
         ASSERT_TRUE(press("Find sources"));
         ASSERT_TRUE(shows("document.querySelector('dialog[open].storefront-sources')"));
       }},
      {"dialog-storefront-lightbox",
       [] {
         ASSERT_NO_FATAL_FAILURE(open_storefront(app()));
         ASSERT_TRUE(press("View screenshot 2"));
         ASSERT_TRUE(
             shows("(i => i && i.complete && i.naturalWidth > 0)"
                   "(document.querySelector('dialog[open] .storefront-lightbox-picture'))"));
       }},
      {"storefront-requirements",
       [] {
         ASSERT_NO_FATAL_FAILURE(open_storefront(app()));
         ASSERT_TRUE(press("Requirements"));
         ASSERT_TRUE(shows("document.querySelector('.storefront-requirements')"));
       }},
      {"profile-signed-out", to("Profile",
                                "document.querySelector('.profile-area') && "
                                "!document.querySelector('.profile-area [role=status]')")},
      {"settings",
       [=] {
         ASSERT_TRUE(press("Profile"));
         to("Settings",
            "document.querySelector('.settings-columns') && "
            "document.querySelector('.settings-field select:enabled') && "
            "!/Checking/.test(document.querySelector('.settings-update-status').textContent)")();
       }},
      {"profile-account", signed_in({"Profile"},
                                    "document.querySelector('.profile-friends') && "
                                    "document.querySelectorAll('.profile-metric-group').length === 2")},
      {"profile-steam", signed_in({"Profile", "Steam & stats"}, "document.querySelector('.steam-dna meter')")},
      {"steam-store", signed_in({"Steam Store"}, "document.querySelectorAll('.steam-shelf-card').length > 3")},
      {"wishlist", signed_in({"Wishlist"}, "document.querySelector('.steam-shelf-card')")},
  };
  for (const View& view : views) {
    SCOPED_TRACE(view.name);
    ASSERT_NO_FATAL_FAILURE(known_state(900, 600));
    ASSERT_NO_FATAL_FAILURE(view.open());
    ASSERT_NO_FATAL_FAILURE(shot(view.name + "-900"));
    view.leave();
  }
  // The long library in the full-size window.
  ASSERT_NO_FATAL_FAILURE(known_state());
  SHOT("library-long");

  // At the narrowest width the list shows thumbnails only, and still scrolls above the foot.
  ASSERT_NO_FATAL_FAILURE(known_state(720, 600));
  SHOT("library-720-long");
  EXPECT_EQ(app().eval("const s = document.querySelector('.sidebar'); return s.scrollHeight <= s.clientHeight"), true)
      << "the sidebar itself scrolls: only its list may";

  // A dialog closes where it opened: Escape in its text field leaves the page where it was and
  // gives the opener the focus with the keyboard's ring; Cancel gives it back without one.
  ASSERT_NO_FATAL_FAILURE(known_state(900, 600));
  const std::string ring =
      "(e => getComputedStyle(e).outlineStyle !== 'none' && getComputedStyle(e).outlineWidth !== '0px')";
  for (const std::string opener : {".library-card [aria-label^='Edit ']", "button[aria-label='Add a game']"}) {
    for (const bool by_escape : {true, false}) {
      SCOPED_TRACE(opener + (by_escape ? " closed by Escape" : " closed by Cancel"));
      app().eval("scrollTo(0, 0); document.activeElement?.blur(); return null;");
      ASSERT_NO_FATAL_FAILURE(click_on(opener));
      ASSERT_TRUE(shows("document.querySelector('dialog[open] input')"));
      app().eval("document.querySelector('dialog[open] input').focus(); return null;");
      ASSERT_TRUE(shows("document.activeElement?.matches('dialog[open] input')"));
      if (by_escape) {
        run_output({"xdotool", "mousemove", "100", "20"}, tool_env(shared->x));
        key("Escape");
      } else {
        ASSERT_NO_FATAL_FAILURE(click_on("dialog[open] .dialog-actions .button.secondary"));
      }
      ASSERT_TRUE(shows("!document.querySelector('dialog[open]')"));
      rest_pointer();
      ASSERT_TRUE(shows("document.activeElement?.matches(" + js_text(opener) + ")"))
          << app().eval("return document.activeElement?.outerHTML.slice(0, 160)").dump();
      EXPECT_EQ(app().eval("return scrollY"), 0);
      EXPECT_EQ(app().eval("return " + ring + "(document.activeElement)"), by_escape);
    }
  }
  app().eval("document.activeElement?.blur(); return null;");

  ASSERT_NO_FATAL_FAILURE(sign_out());
}

// ---- last: the library emptied through its dialog ----------------------------------------------------

TEST_F(Screens, EmptyLibrary) {
  // Signed out, also when the test before stopped short of it.
  if (app().eval("return Boolean(window.__button('Steam Store'))") == true) {
    ASSERT_NO_FATAL_FAILURE(sign_out());
    ASSERT_NO_FATAL_FAILURE(known_state());
  }
  for (const char* title :
       {"Neon Drift", "The Extraordinarily Long Title of a Game That Never Fits Anywhere", "Marker Game"}) {
    ASSERT_TRUE(press(std::string("Remove ") + title + " from Library"));
    ASSERT_TRUE(shows("document.querySelector('dialog[open] #remove-game-title')"));
    ASSERT_TRUE(press("Remove"));
    ASSERT_TRUE(shows("!document.querySelector('dialog[open]')"));
  }
  ASSERT_TRUE(shows("document.querySelector('#library-hero-title')"));
  SHOT("library-empty");
  resize(720, 600);
  SHOT("library-empty-720");
  resize(1360, 860);
}

}  // namespace
