// The page bridge: messages from the pages (checked, then routed to the command table or the
// shell commands) and their replies, events and channel messages to the pages, and scripts the
// test driver runs in a page.
#include <atomic>
#include <memory>
#include <string_view>

#include "build_settings.hpp"
#include "shell/desktop_shell.hpp"
#include "support/errors.hpp"
#include "support/tasks.hpp"

namespace launcher_shell {

namespace support = launcher_lib::support;

namespace {

// Reads a text property of a JavaScript object; none when absent or not a text.
std::optional<std::string> js_text_property(JSCValue* object, const char* name) {
  // The returned value is released whether or not it is a text.
  JSCValue* v = jsc_value_object_get_property(object, name);
  if (!v) return std::nullopt;
  std::optional<std::string> out;
  if (jsc_value_is_string(v)) out = take_string(jsc_value_to_string(v));
  g_object_unref(v);
  return out;
}

// A JavaScript text read once from UTF-8 bytes that `owner` keeps alive while the engine needs
// them: no scan for the end, no detour through UTF-16.
template <class Owner>
JSCValue* js_text(JSCContext* context, std::string_view bytes, Owner owner) {
  // The owner moves to the heap. The GBytes free function deletes it, so the viewed bytes live as
  // long as the bytes object.
  auto* held = new Owner(std::move(owner));
  GBytes* b = g_bytes_new_with_free_func(
      bytes.data(), bytes.size(), [](gpointer p) { delete static_cast<Owner*>(p); }, held);
  JSCValue* v = jsc_value_new_string_from_bytes(context, b);
  // Drops this function's reference; the owner is freed only when the last reference to b goes.
  g_bytes_unref(b);
  return v;
}

// What a call gets back: an answer already written as JSON text (the library) travels as
// {raw: that text}, straight from the answer's own bytes; every other answer as its envelope.
struct ReplyBody {
  // Set only for answers carrying raw JSON text; envelope is then empty.
  std::shared_ptr<const Value> raw;  // a `raw_json` value
  std::string envelope;

  static ReplyBody of(Answer a) {
    // A raw JSON answer is shared as it is, without being serialised again. Errors, empty answers
    // and all other values go through bridge::envelope.
    if (a && launcher_lib::json::raw_json_text(*a)) return {std::make_shared<const Value>(std::move(*a)), {}};
    return {nullptr, bridge::envelope(a)};
  }
};

// A page's call that waits for its answer. The last owner answers with an error if nobody did,
// so a dropped task never leaves the page waiting.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  // Answers may come from any thread: the first exchange wins and the destructor reads the flag to
  // decide on the fallback error.
  std::atomic<bool> answered{false};

  // Takes references so the reply and context outlive the message handler. finish in the
  // destructor releases them.
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}

  static void send(WebKitScriptMessageReply* r, JSCContext* c, ReplyBody body) {
    JSCValue* v;
    if (body.raw) {
      // The text borrows body.raw's bytes and keeps that value alive. The page receives an object
      // with a raw property.
      JSCValue* text = js_text(c, *launcher_lib::json::raw_json_text(*body.raw), body.raw);
      v = jsc_value_new_object(c, nullptr, nullptr);
      jsc_value_object_set_property(v, "raw", text);
      g_object_unref(text);
    } else {
      // Moved into a shared pointer so js_text can keep the envelope alive as its owner.
      auto envelope = std::make_shared<const std::string>(std::move(body.envelope));
      v = js_text(c, *envelope, envelope);
    }
    webkit_script_message_reply_return_value(r, v);
    g_object_unref(v);
  }

  // Runs on whatever thread drops the last reference, often a worker that finished the command.
  ~PendingReply() {
    auto* r = reply;
    auto* c = context;
    bool done = answered.load();
    auto finish = [r, c, done] {
      if (!done) send(r, c, ReplyBody::of(std::unexpected(Value("The command ended without an answer."))));
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    };
    // The reply and context are used only on the main thread; off it, finish is posted there.
    if (support::main_thread().is_current()) finish();
    else support::post_to_main(finish);
  }
};

// Both scripts do nothing when the page lacks __ZOVA_IPC__. name, id, index and payload are the
// arguments passed in the dictionary, and payload arrives as JSON text.
constexpr const char* event_script = "window.__ZOVA_IPC__ && window.__ZOVA_IPC__._event(name, JSON.parse(payload))";
constexpr const char* channel_script =
    "window.__ZOVA_IPC__ && window.__ZOVA_IPC__._channel(id, index, JSON.parse(payload))";

// The result is discarded; finishing only frees the value or error.
void ignore_script_result(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (v) g_object_unref(v);
  if (error) g_error_free(error);
}
}  // namespace

// Serialised once on the calling thread. If dumping fails the event is dropped. Delivery happens
// on the main thread to every window alive then.
void DesktopShell::emit(std::string_view event, const Value& payload) {
  auto text = launcher_lib::json::dump(payload);
  if (!text) return;
  support::post_to_main([this, name = std::string(event), text = std::move(*text)] {
    for (auto& w : windows_)
      if (w->alive) deliver_event(*w, name, text);
  });
}

// The label is resolved at delivery time. An unknown or closed window drops the event.
void DesktopShell::emit_to(std::string_view window, std::string_view event, const Value& payload) {
  auto text = launcher_lib::json::dump(payload);
  if (!text) return;
  support::post_to_main([this, label = std::string(window), name = std::string(event), text = std::move(*text)] {
    if (auto* w = find(label)) deliver_event(*w, name, text);
  });
}

void DesktopShell::send(const launcher_lib::Channel& channel, const Value& payload) {
  auto text = launcher_lib::json::dump(payload);
  // The index is taken on the calling thread, so the order of send calls fixes the order of
  // indices.
  std::uint64_t index = channel.next_index->fetch_add(1);
  // An unserialisable payload becomes null instead of being dropped, so the taken index still
  // reaches the page.
  if (!text) text = std::string("null");
  support::post_to_main([this, label = channel.window, id = channel.id, index, text = std::move(*text)] {
    auto* w = find(label);
    // A window closed before delivery loses the message.
    if (!w) return;
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert(&dict, "id", "x", static_cast<gint64>(id));
    g_variant_dict_insert(&dict, "index", "x", static_cast<gint64>(index));
    g_variant_dict_insert(&dict, "payload", "s", text.c_str());
    // g_variant_dict_end returns a floating variant that the call takes over.
    webkit_web_view_call_async_javascript_function(w->view, channel_script, -1, g_variant_dict_end(&dict), nullptr,
                                                   nullptr, nullptr, ignore_script_result, nullptr);
  });
}

void DesktopShell::run_script(const std::string& label, const std::string& body,
                              std::function<void(std::expected<Value, std::string>)> done) {
  auto* w = find(label);
  if (!w) {
    done(std::unexpected(std::string(launcher_lib::window_not_found)));
    return;
  }
  // The callback moves to the heap; the completion wraps it in a unique_ptr, so it is freed after
  // being called.
  auto* holder = new std::function<void(std::expected<Value, std::string>)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      w->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(std::expected<Value, std::string>)>> cb(
            static_cast<std::function<void(std::expected<Value, std::string>)>*>(data));
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!v) {
          (*cb)(std::unexpected(error_text(error)));
          return;
        }
        Value out = nullptr;
        // undefined, empty JSON and unparseable JSON all become null. For example, a script
        // returning undefined yields null.
        if (!jsc_value_is_undefined(v)) {
          std::string json = take_string(jsc_value_to_json(v, 0));
          auto parsed = launcher_lib::json::parse(json.empty() ? "null" : json);
          if (parsed) out = std::move(*parsed);
        }
        g_object_unref(v);
        (*cb)(std::move(out));
      },
      holder);
}

void DesktopShell::deliver_event(ShellWindow& w, const std::string& name, const std::string& payload) {
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert(&dict, "name", "s", name.c_str());
  g_variant_dict_insert(&dict, "payload", "s", payload.c_str());
  webkit_web_view_call_async_javascript_function(w.view, event_script, -1, g_variant_dict_end(&dict), nullptr, nullptr,
                                                 nullptr, ignore_script_result, nullptr);
}

void DesktopShell::deliver_event(ShellWindow& w, const std::string& name, const Value& payload) {
  // Payloads that cannot be serialised produce no event.
  if (auto text = launcher_lib::json::dump(payload)) deliver_event(w, name, *text);
}

gboolean DesktopShell::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer window_ptr) {
  auto* w = static_cast<ShellWindow*>(window_ptr);
  // The static instance is used because the user data carries the window, not the shell.
  DesktopShell* self = instance;
  // on_first_message fires once for the shell's first message from any window.
  if (!self->first_message_seen_) {
    self->first_message_seen_ = true;
    if (self->options_.on_first_message) self->options_.on_first_message();
  }
  bridge::Message m;
  // JavaScript arrays are objects too; they are excluded so only plain objects are read.
  m.is_object = jsc_value_is_object(value) && !jsc_value_is_array(value);
  if (m.is_object) {
    // Missing or non-text properties stay empty; bridge::accept decides what that means.
    m.token = js_text_property(value, "t");
    m.cmd = js_text_property(value, "cmd");
    m.args = js_text_property(value, "args");
  }
  bridge::Page page;
  page.label = w->label;
  // Windows no longer alive present an empty token.
  page.token = w->alive ? w->token : std::string();
  const char* uri = w->view ? webkit_web_view_get_uri(w->view) : nullptr;
  page.uri = uri ? uri : "";

  // Shared by every copy of answer. When the last copy goes without an answer, the page gets the
  // fallback error.
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  bridge::Reply answer = [pending](Answer a) {
    // Only the first answer is sent; later ones are ignored.
    if (pending->answered.exchange(true)) return;
    ReplyBody body = ReplyBody::of(std::move(a));
    // Already on the main thread the reply goes out at once; otherwise it is posted there.
    if (support::main_thread().is_current()) {
      PendingReply::send(pending->reply, pending->context, std::move(body));
      return;
    }
    support::post_to_main([pending, body = std::move(body)]() mutable {
      PendingReply::send(pending->reply, pending->context, std::move(body));
    });
  };
  // Checks the message against the page and the granted permissions. A refusal is answered at
  // once.
  auto call = bridge::accept(m, page, self->context_.grants);
  if (!call) {
    answer(std::unexpected(Value(std::move(call.error()))));
    return TRUE;
  }
  bridge::Routes routes;
  routes.shell_command = [self](const bridge::Call& c, const std::string& label, bridge::Reply r) {
    return self->shell_command(c, label, std::move(r));
  };
  routes.own_command = [self](launcher_lib::CommandCall c) {
    // extra_command gets the call first; returning true means it took the call.
    if (self->options_.extra_command && self->options_.extra_command(c)) return true;
    return launcher_lib::command_handler(self->app_, std::move(c));
  };
  bridge::route(std::move(*call), w->label, routes, std::move(answer));
  return TRUE;
}

// Shell commands granted to the pages. The program uses few of them; the cheap queries answer,
// the rest answer one fixed text.
bool DesktopShell::shell_command(const bridge::Call& call, const std::string& label, bridge::Reply reply) {
  std::string_view name = call.name;
  // Expects the name to start with "plugin:". For example, "plugin:window|title" gives facility
  // "window" and command "title"; without "|" the command is empty.
  name.remove_prefix(std::string_view("plugin:").size());
  auto bar = name.find('|');
  std::string_view facility = name.substr(0, bar), command = bar == std::string_view::npos ? "" : name.substr(bar + 1);
  namespace b = launcher_lib::build_settings;

  // The comma operator sends the reply and still returns true.
  if (facility == "opener" && command == "open_url") return open_url(call, reply), true;
  if (facility == "app") {
    if (command == "version" || command == "shell_version") return reply(Value(b::version)), true;
    if (command == "name") return reply(Value(product_name)), true;
    if (command == "identifier") return reply(Value(app_identifier)), true;
    if (command == "supports_multiple_windows") return reply(Value(true)), true;
    if (command == "bundle_type")
      return reply(app_.env.get_nonempty("APPIMAGE") ? Value("AppImage") : Value(nullptr)), true;
  }
  if (facility == "event") {
    // Ids count up from 1 per shell. unlisten only acknowledges.
    if (command == "listen") return reply(Value(++listen_ids_)), true;
    if (command == "unlisten") return reply(Value(nullptr)), true;
  }
  // Acknowledged without effect.
  if (facility == "webview" && command == "internal_toggle_devtools") return reply(Value(nullptr)), true;
  if (facility == "window") {
    ShellWindow* w = find(label);
    if (!w) return reply(std::unexpected(Value(launcher_lib::window_not_found))), true;
    GtkWindow* win = GTK_WINDOW(w->gtk);
    GdkWindow* gdk = gtk_widget_get_window(w->gtk);
    // Without a GdkWindow the state is 0, so all state queries answer false.
    GdkWindowState state = gdk ? gdk_window_get_state(gdk) : static_cast<GdkWindowState>(0);
    auto size = [](int width, int height) {
      Value v = Value::object();
      v["width"] = width;
      v["height"] = height;
      return v;
    };
    // The scale is an integer. Sizes are reported as logical size times scale: 800 by 600 at scale
    // 2 gives 1600 by 1200.
    int scale = gtk_widget_get_scale_factor(w->gtk);
    if (command == "title") return reply(Value(gtk_window_get_title(win) ? gtk_window_get_title(win) : "")), true;
    if (command == "is_visible") return reply(Value(static_cast<bool>(gtk_widget_get_visible(w->gtk)))), true;
    if (command == "is_focused") return reply(Value(static_cast<bool>(gtk_window_is_active(win)))), true;
    if (command == "is_minimized") return reply(Value((state & GDK_WINDOW_STATE_ICONIFIED) != 0)), true;
    if (command == "is_maximized") return reply(Value((state & GDK_WINDOW_STATE_MAXIMIZED) != 0)), true;
    if (command == "is_fullscreen") return reply(Value((state & GDK_WINDOW_STATE_FULLSCREEN) != 0)), true;
    if (command == "is_decorated") return reply(Value(static_cast<bool>(gtk_window_get_decorated(win)))), true;
    if (command == "is_resizable") return reply(Value(static_cast<bool>(gtk_window_get_resizable(win)))), true;
    if (command == "is_always_on_top") return reply(Value((state & GDK_WINDOW_STATE_ABOVE) != 0)), true;
    if (command == "is_closable" || command == "is_maximizable" || command == "is_minimizable" ||
        command == "is_enabled")
      return reply(Value(true)), true;
    if (command == "scale_factor") return reply(Value(static_cast<double>(scale))), true;
    if (command == "inner_size") {
      GtkAllocation a;
      // The inner size is the web view's allocation, not the window's.
      gtk_widget_get_allocation(GTK_WIDGET(w->view), &a);
      return reply(size(a.width * scale, a.height * scale)), true;
    }
    if (command == "outer_size") {
      int width = 0, height = 0;
      if (gdk) {
        GdkRectangle r;
        // The outer size includes the frame; it stays 0 by 0 without a GdkWindow.
        gdk_window_get_frame_extents(gdk, &r);
        width = r.width;
        height = r.height;
      }
      return reply(size(width * scale, height * scale)), true;
    }
  }
  // Every name not handled above gets the same error text, and the call still counts as handled.
  reply(std::unexpected(Value(unavailable_shell_command)));
  return true;
}

}  // namespace launcher_shell
