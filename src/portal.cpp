#include "portal.hpp"

#include <gio/gio.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "app_state.hpp"
#include "game_overlay.hpp"
#include "support/env.hpp"
#include "support/files.hpp"

namespace launcher_lib::portal {

namespace {

using Clock = std::chrono::steady_clock;
using Outcome = std::expected<void, std::string>;

constexpr const char* portal_bus = "org.freedesktop.portal.Desktop";
constexpr const char* desktop_path = "/org/freedesktop/portal/desktop";
constexpr const char* shortcuts_interface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* request_interface = "org.freedesktop.portal.Request";
constexpr const char* session_interface = "org.freedesktop.portal.Session";
constexpr const char* registry_interface = "org.freedesktop.host.portal.Registry";
constexpr const char* shortcut_id = "zova-game-overlay";
constexpr const char* unexpected_session = "The desktop portal answered with an unexpected session.";
constexpr const char* unreadable_answer = "The desktop portal sent an answer that could not be read.";
// How long the bus and the portal may take to answer a call: the portal answers each at once (a
// choice the user makes arrives later, in the Response of a binding, which has no limit).
constexpr std::chrono::milliseconds answer_limit{3000};

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// ---- the shared connection ---------------------------------------------------------------------

// Held while the connection is made; a bus that never finishes its handshake holds it until the
// maker's deadline, and nobody waits for it past their own.
std::timed_mutex bus_mutex;
GDBusConnection* shared_bus = nullptr;  // our reference, kept until exit

// A failed call, as the texts need it.
struct BusError {
  std::optional<std::string> name;  // the D-Bus error name
  std::string message;              // without the "GDBus.Error:name: " part
  bool gave_up = false;             // timed out or cancelled at our deadline
};

BusError take_error(GError* error) {
  BusError e;
  if (!error) {
    e.message = "unknown error";
    return e;
  }
  e.gave_up = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
              g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  if (gchar* name = g_dbus_error_get_remote_error(error)) {
    e.name = name;
    g_free(name);
  }
  g_dbus_error_strip_remote_error(error);
  e.message = error->message ? error->message : "";
  g_error_free(error);
  return e;
}

std::string text_of(const BusError& e) { return failure_text(e.name, e.message); }

// The session bus's address as the toolkit finds it, or none when this program has no usable bus:
// it disabled the bus for itself at start-up (none was there, or the one there never answered),
// or no address is set and no bus socket is in the runtime folder. Never an address that would
// start a bus of its own (GIO's autolaunch).
std::optional<std::string> session_address() {
  if (support::own_variables().contains("DBUS_SESSION_BUS_ADDRESS")) return std::nullopt;
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return address;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    std::string socket = std::string(runtime) + "/bus";
    struct stat st {};
    if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      gchar* escaped = g_dbus_address_escape_value(socket.c_str());
      std::string address = std::string("unix:path=") + escaped;
      g_free(escaped);
      return address;
    }
  }
  return std::nullopt;
}

// The application identifier registered on the shared connection, made again on a new one: the
// portal knows the registration by the connection that made it.
std::mutex registered_mutex;
std::optional<std::string> registered_app_id;

std::optional<std::string> app_id_to_register() {
  std::lock_guard lock(registered_mutex);
  return registered_app_id;
}

GVariant* register_parameters(const std::string& app_id) {
  return g_variant_new("(s@a{sv})", app_id.c_str(), g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
}

// The process's session-bus connection (a new reference for the caller), made or waited for at
// most until `deadline` (at which `cancellable` is cancelled). It is this program's own, not the
// one GIO shares with the toolkit: once the bus has gone away that one stays closed for good,
// while ours is replaced, so a bus that comes back is used again.
std::expected<GDBusConnection*, BusError> session_bus(Clock::time_point deadline, GCancellable* cancellable) {
  std::unique_lock lock(bus_mutex, deadline);
  if (!lock.owns_lock()) return std::unexpected(BusError{std::nullopt, "timed out", true});
  if (shared_bus && g_dbus_connection_is_closed(shared_bus)) {
    g_object_unref(shared_bus);
    shared_bus = nullptr;
  }
  if (!shared_bus) {
    auto address = session_address();
    if (!address) return std::unexpected(BusError{std::nullopt, bus_not_available});
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable, &error);
    if (!bus) {
      BusError e = take_error(error);
      // A bus that cannot be reached is simply not there; GIO's text would name its address.
      if (!e.gave_up) e = BusError{std::nullopt, bus_not_available};
      return std::unexpected(std::move(e));
    }
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    shared_bus = bus;
    if (auto app_id = app_id_to_register()) {
      // Best effort: a portal without the registry, or one that refuses, leaves the answer to
      // the call that needs it.
      int left = static_cast<int>(std::max<std::int64_t>(
          1, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
      GError* refused = nullptr;
      if (GVariant* reply = g_dbus_connection_call_sync(bus, portal_bus, desktop_path, registry_interface, "Register",
                                                        register_parameters(*app_id), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                        left, cancellable, &refused))
        g_variant_unref(reply);
      if (refused) g_error_free(refused);
    }
  }
  return G_DBUS_CONNECTION(g_object_ref(shared_bus));
}

// A cancellable that a timer thread cancels at `deadline`, unless finished first.
class Deadline {
 public:
  explicit Deadline(Clock::time_point deadline)
      : deadline_(deadline), cancellable_(g_cancellable_new()), timer_([this] {
          std::unique_lock lock(mutex_);
          if (!cv_.wait_until(lock, deadline_, [this] { return finished_; })) g_cancellable_cancel(cancellable_);
        }) {}
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    cv_.notify_all();
    timer_.join();
    g_object_unref(cancellable_);
  }
  GCancellable* cancellable() const { return cancellable_; }
  // Milliseconds left, at least 1 (the cancellable ends the call at the deadline anyway).
  int left_ms() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    return left > 1 ? static_cast<int>(left) : 1;
  }

 private:
  Clock::time_point deadline_;
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool finished_ = false;
  std::thread timer_;
};

// ---- one binding: its thread's context, subscriptions and waits ---------------------------------

class Listener {
 public:
  explicit Listener(App& app) : app_(app), context_(g_main_context_new()) {
    g_main_context_push_thread_default(context_);
  }
  ~Listener() {
    for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_, id);
    if (watch_) g_bus_unwatch_name(watch_);
    // Our callbacks may still be queued: run the context until every destroy-notify has come.
    while (live_ > 0) g_main_context_iteration(context_, TRUE);
    if (bus_) g_object_unref(bus_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  Outcome run(std::function<void(Outcome)> send);

 private:
  static void released(gpointer self) { --static_cast<Listener*>(self)->live_; }

  // Signals are taken only from the portal's own name: no other client can forge them.
  guint subscribe(const std::string& path, const char* interface, const char* member, GDBusSignalCallback callback) {
    ++live_;
    guint id = g_dbus_connection_signal_subscribe(bus_, portal_bus, interface, member, path.c_str(), nullptr,
                                                  G_DBUS_SIGNAL_FLAGS_NONE, callback, this, &Listener::released);
    subscriptions_.push_back(id);
    return id;
  }
  void unsubscribe(guint id) {
    std::erase(subscriptions_, id);
    g_dbus_connection_signal_unsubscribe(bus_, id);
  }

  // The portal leaving the bus (or the connection closing) ends every wait.
  void watch_portal() {
    ++live_;
    watch_ = g_bus_watch_name_on_connection(
        bus_, portal_bus, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
        [](GDBusConnection*, const gchar*, gpointer self) { static_cast<Listener*>(self)->portal_gone_ = true; }, this,
        &Listener::released);
  }

  // Waits until `done`, the portal leaving or the connection closing; with a `deadline`, at most
  // until then.
  void wait_until(const std::function<bool()>& done, std::optional<Clock::time_point> deadline = std::nullopt) {
    // The connection's end is also checked on a tick: its "closed" signal, which the name watch
    // relies on, runs in the context of the thread that connected, and that one may never run.
    GSource* tick = g_timeout_source_new(200);
    g_source_set_callback(
        tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    g_source_attach(tick, context_);
    while (!done() && !portal_gone_ && !g_dbus_connection_is_closed(bus_) && !(deadline && Clock::now() >= *deadline))
      g_main_context_iteration(context_, TRUE);
    g_source_destroy(tick);
    g_source_unref(tick);
  }

  // `answer_by`: how long the desktop may take to send the Response; none when it may ask the user.
  std::expected<Variant, std::string> request(const char* method, GVariant* parameters, const std::string& token,
                                              std::optional<std::chrono::milliseconds> answer_by);

  static void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer self_ptr) {
    auto* self = static_cast<Listener*>(self_ptr);
    if (self->response_) return;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) {
      self->response_ = std::unexpected(std::string(unreadable_answer));
      return;
    }
    guint32 code = 0;
    GVariant* results = nullptr;
    g_variant_get(parameters, "(u@a{sv})", &code, &results);
    if (code == 0) self->response_ = Variant(results);
    else {
      g_variant_unref(results);
      self->response_ = std::unexpected(response_text(code));
    }
  }

  static void on_closed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                        gpointer self) {
    static_cast<Listener*>(self)->closed_ = true;
  }

  // One activation at a time: the toggle runs to its end inside the callback, so later signals
  // wait in the queue.
  static void on_activated(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant* parameters, gpointer self_ptr) {
    auto* self = static_cast<Listener*>(self_ptr);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
    const gchar* id = nullptr;
    Variant options;
    {
      GVariant* o = nullptr;
      g_variant_get(parameters, "(&o&st@a{sv})", nullptr, &id, nullptr, &o);
      options.reset(o);
    }
    if (std::string_view(id) != shortcut_id) return;
    std::optional<std::string> token;
    if (Variant value{g_variant_lookup_value(options.get(), "activation_token", G_VARIANT_TYPE_STRING)})
      token = g_variant_get_string(value.get(), nullptr);
    game_overlay::toggle(self->app_, std::move(token));
  }

  App& app_;
  GMainContext* context_;
  GDBusConnection* bus_ = nullptr;
  std::string sender_;
  std::vector<guint> subscriptions_;
  guint watch_ = 0;
  int live_ = 0;  // subscriptions and the watch whose destroy-notify has not run yet
  bool portal_gone_ = false;
  bool closed_ = false;
  std::optional<std::expected<Variant, std::string>> response_;
};

std::string new_token() { return "zova_" + support::random_alnum(16); }

GVariant* handle_options(const std::string& handle_token, const char* session_token = nullptr) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(handle_token.c_str()));
  if (session_token) g_variant_builder_add(&b, "{sv}", "session_handle_token", g_variant_new_string(session_token));
  return g_variant_builder_end(&b);
}

// The text of a failed call; a call that got no answer in time is the portal's silence.
std::string call_failure(GError* error) {
  BusError e = take_error(error);
  return e.gave_up ? std::string(no_response) : text_of(e);
}

// The request pattern: subscribe to the Response of the predicted request object, call, and
// wait for that Response. The call itself is answered at once; the Response may wait for the user.
std::expected<Variant, std::string> Listener::request(const char* method, GVariant* parameters,
                                                      const std::string& token,
                                                      std::optional<std::chrono::milliseconds> answer_by) {
  std::string predicted = std::string(desktop_path) + "/request/" + sender_ + "/" + token;
  response_.reset();
  guint first = subscribe(predicted, request_interface, "Response", &Listener::on_response);
  GError* error = nullptr;
  Variant reply{g_dbus_connection_call_sync(bus_, portal_bus, desktop_path, shortcuts_interface, method, parameters,
                                            G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
                                            static_cast<int>(answer_limit.count()), nullptr, &error)};
  if (!reply) {
    unsubscribe(first);
    return std::unexpected(call_failure(error));
  }
  const gchar* handle = nullptr;
  g_variant_get(reply.get(), "(&o)", &handle);
  std::optional<guint> second;
  if (predicted != handle) second = subscribe(handle, request_interface, "Response", &Listener::on_response);
  std::optional<Clock::time_point> deadline;
  if (answer_by) deadline = Clock::now() + *answer_by;
  wait_until([this] { return response_.has_value(); }, deadline);
  unsubscribe(first);
  if (second) unsubscribe(*second);
  if (!response_) return std::unexpected(std::string(no_response));
  auto out = std::move(*response_);
  response_.reset();
  return out;
}

// The trigger the desktop assigned to our shortcut; empty when none.
std::string assigned_trigger(GVariant* results) {
  Variant shortcuts{g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"))};
  if (!shortcuts) return {};
  GVariantIter it;
  g_variant_iter_init(&it, shortcuts.get());
  const gchar* id = nullptr;
  GVariant* properties = nullptr;
  while (g_variant_iter_next(&it, "(&s@a{sv})", &id, &properties)) {
    Variant owned(properties);
    if (std::string_view(id) != shortcut_id) continue;
    Variant trigger{g_variant_lookup_value(owned.get(), "trigger_description", G_VARIANT_TYPE_STRING)};
    return trigger ? g_variant_get_string(trigger.get(), nullptr) : "";
  }
  return {};
}

Outcome Listener::run(std::function<void(Outcome)> send) {
  {
    Deadline deadline(Clock::now() + answer_limit);
    auto bus = session_bus(Clock::now() + answer_limit, deadline.cancellable());
    if (!bus) return std::unexpected(bus.error().gave_up ? std::string(no_response) : text_of(bus.error()));
    bus_ = *bus;
  }
  const gchar* unique = g_dbus_connection_get_unique_name(bus_);
  if (!unique) return std::unexpected(std::string("The session bus gave this program no name."));
  sender_ = sender_element(unique);

  // 1. The interface exists.
  GError* error = nullptr;
  Variant version{g_dbus_connection_call_sync(bus_, portal_bus, desktop_path, "org.freedesktop.DBus.Properties", "Get",
                                              g_variant_new("(ss)", shortcuts_interface, "version"),
                                              G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
                                              static_cast<int>(answer_limit.count()), nullptr, &error)};
  if (!version) {
    BusError e = take_error(error);
    if (e.name && interface_missing(*e.name, Call::version_read))
      return std::unexpected(std::string(interface_not_found));
    return std::unexpected(e.gave_up ? std::string(no_response) : text_of(e));
  }
  watch_portal();

  // 2. The session.
  std::string session_token = new_token(), create_token = new_token();
  auto created =
      request("CreateSession", g_variant_new("(@a{sv})", handle_options(create_token, session_token.c_str())),
              create_token, answer_limit);
  if (!created) return std::unexpected(created.error());
  std::string session_path = std::string(desktop_path) + "/session/" + sender_ + "/" + session_token;
  {
    // The portal sends the handle as a text (older ones as an object path).
    Variant handle{g_variant_lookup_value(created->get(), "session_handle", nullptr)};
    bool same = handle &&
                (g_variant_is_of_type(handle.get(), G_VARIANT_TYPE_STRING) ||
                 g_variant_is_of_type(handle.get(), G_VARIANT_TYPE_OBJECT_PATH)) &&
                session_path == g_variant_get_string(handle.get(), nullptr);
    if (!same) return std::unexpected(std::string(unexpected_session));
  }

  // 3. The binding.
  GVariantBuilder shortcuts;
  g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&properties, "{sv}", "description", g_variant_new_string("Toggle ZOVA game overlay"));
  g_variant_builder_add(&properties, "{sv}", "preferred_trigger", g_variant_new_string("SHIFT+TAB"));
  g_variant_builder_add(&shortcuts, "(s@a{sv})", shortcut_id, g_variant_builder_end(&properties));
  std::string bind_token = new_token();
  auto bound = request("BindShortcuts",
                       g_variant_new("(o@a(sa{sv})s@a{sv})", session_path.c_str(), g_variant_builder_end(&shortcuts),
                                     "", handle_options(bind_token)),
                       bind_token, std::nullopt);
  if (!bound) return std::unexpected(bound.error());

  // 4-5. No trigger: say so and close the session, without waiting for it.
  std::string trigger = assigned_trigger(bound->get());
  if (trigger.empty()) {
    send(std::unexpected(std::string(no_trigger_assigned)));
    g_dbus_connection_call(bus_, portal_bus, session_path.c_str(), session_interface, "Close", nullptr, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    return {};
  }

  // 6-7. Listen, show the trigger, answer the command.
  subscribe(session_path, session_interface, "Closed", &Listener::on_closed);
  subscribe(desktop_path, shortcuts_interface, "Activated", &Listener::on_activated);
  game_overlay::set_shortcut(app_, trigger);
  send({});

  // 8. Activations until the desktop closes the session or the portal goes away.
  wait_until([this] { return closed_; });
  return {};
}

// The task's answer slot: the first sender takes the promise out, so at most one outcome is sent.
struct ResultSlot {
  std::mutex mutex;
  std::optional<std::promise<Outcome>> promise;

  bool holds() {
    std::lock_guard lock(mutex);
    return promise.has_value();
  }
  void send(Outcome outcome) {
    std::optional<std::promise<Outcome>> taken;
    {
      std::lock_guard lock(mutex);
      taken = std::exchange(promise, std::nullopt);
    }
    if (taken) taken->set_value(std::move(outcome));
  }
};

void shortcut_task(App& app, std::shared_ptr<ResultSlot> slot) {
  // A failure is answered only once the binding is over and its flags are cleared, so a new
  // request made right after the answer starts afresh instead of meeting "already configuring".
  std::optional<Outcome> failure;
  {
    struct Reset {
      App& app;
      ~Reset() {
        game_overlay::set_shortcut(app, std::nullopt);
        app.overlay.configuring.store(false);
      }
    } reset{app};
    Outcome result;
    try {
      Listener listener(app);
      result = listener.run([slot, &failure](Outcome o) {
        if (o) slot->send(std::move(o));
        else if (!failure) failure = std::move(o);
      });
    } catch (...) {
      return;  // the slot's promise breaks: "The desktop did not respond."
    }
    if (!failure && !result && slot->holds()) {
      std::string text = std::move(result.error());
      if (text.find("An app id is required") != std::string::npos) {
        std::lock_guard lock(app.overlay.identity_error_mutex);
        if (app.overlay.identity_error)
          text += ". Could not register ZOVA's desktop identity: " + *app.overlay.identity_error;
      }
      failure = std::unexpected(std::string(shortcut_unavailable) + " " + text);
    }
  }
  if (failure) slot->send(std::move(*failure));
}

}  // namespace

// ---- the command and the registration -----------------------------------------------------------

std::expected<void, std::string> enable_game_overlay_shortcut(App& app) {
  if (!app.env.get("WAYLAND_DISPLAY")) return std::unexpected(std::string(shortcut_unavailable));
  {
    std::lock_guard lock(app.overlay.shortcut_mutex);
    if (app.overlay.shortcut) return {};  // bound already
  }
  if (app.overlay.configuring.exchange(true)) return std::unexpected(std::string(already_configuring));
  auto slot = std::make_shared<ResultSlot>();
  slot->promise.emplace();
  auto answer = slot->promise->get_future();
  try {
    // Its own thread: the binding lives as long as the portal session, which has no end in sight.
    std::thread([&app, slot] { shortcut_task(app, slot); }).detach();
  } catch (const std::system_error&) {
    app.overlay.configuring.store(false);
    return std::unexpected(std::string(desktop_did_not_respond));
  }
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return std::unexpected(std::string(desktop_did_not_respond));
  }
}

std::expected<void, std::string> register_app_id(const std::string& app_id, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  Deadline deadline(until);
  auto bus = session_bus(until, deadline.cancellable());
  if (!bus) {
    if (bus.error().gave_up) return std::unexpected(std::string(registry_did_not_respond));
    return std::unexpected(text_of(bus.error()));
  }
  GError* error = nullptr;
  Variant reply{g_dbus_connection_call_sync(*bus, portal_bus, desktop_path, registry_interface, "Register",
                                            register_parameters(app_id), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                            deadline.left_ms(), deadline.cancellable(), &error)};
  g_object_unref(*bus);
  if (reply) {
    std::lock_guard lock(registered_mutex);
    registered_app_id = app_id;
    return {};
  }
  BusError e = take_error(error);
  if (e.gave_up) return std::unexpected(std::string(registry_did_not_respond));
  if (e.name && interface_missing(*e.name, Call::registry)) return {};
  return std::unexpected(text_of(e));
}

// ---- texts -------------------------------------------------------------------------------------

bool interface_missing(std::string_view name, Call call) {
  static constexpr std::array<std::string_view, 5> always{
      "org.freedesktop.DBus.Error.UnknownInterface", "org.freedesktop.DBus.Error.UnknownMethod",
      "org.freedesktop.DBus.Error.UnknownObject",
      // No portal on the bus at all: nothing implements the interface either.
      "org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.NameHasNoOwner"};
  for (auto n : always)
    if (name == n) return true;
  // A property read of an interface that is not exported answers InvalidArgs.
  return call == Call::version_read &&
         (name == "org.freedesktop.DBus.Error.InvalidArgs" || name == "org.freedesktop.DBus.Error.UnknownProperty");
}

std::string failure_text(const std::optional<std::string>& name, const std::string& message) {
  static constexpr std::string_view prefix = "org.freedesktop.portal.Error.";
  static constexpr std::array<std::string_view, 7> portal_errors{
      "Failed", "InvalidArgument", "NotFound", "Exist", "NotAllowed", "Cancelled", "WindowDestroyed"};
  if (name && name->starts_with(prefix)) {
    std::string_view short_name = std::string_view(*name).substr(prefix.size());
    for (auto known : portal_errors)
      if (short_name == known)
        return "Portal request failed: " + std::string(short_name) + ": " +
               (message.empty() ? "no description" : message);
  }
  if (!message.empty()) return message;
  return name ? *name : std::string("unknown error");
}

std::string response_text(std::uint32_t code) {
  if (code == 1) return "Portal request didn't succeed: Cancelled";
  if (code == 2) return "Portal request didn't succeed: Other";
  return "Portal request didn't succeed: unknown response code " + std::to_string(code);
}

std::string sender_element(std::string_view unique_name) {
  if (unique_name.starts_with(':')) unique_name.remove_prefix(1);
  std::string out(unique_name);
  for (char& c : out)
    if (c == '.') c = '_';
  return out;
}

}  // namespace launcher_lib::portal
