// The desktop portal, through our own small GDBus layer: the overlay shortcut bound with the
// portal's GlobalShortcuts (under Wayland), and the registration of the application identifier
// with the portal's host application registry. Every call goes over one session-bus connection of
// the program's own, since a portal ties a registration and a shortcut session to the connection
// that made them; when the bus goes away it is replaced (and the registration made again) by the
// next call that finds a bus.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace launcher_lib {
struct App;
}

namespace launcher_lib::portal {

inline constexpr const char* shortcut_unavailable = "The desktop shortcut is unavailable.";
inline constexpr const char* already_configuring = "The desktop is already configuring the shortcut.";
inline constexpr const char* desktop_did_not_respond = "The desktop did not respond.";
inline constexpr const char* no_trigger_assigned = "The desktop did not assign an overlay shortcut.";
inline constexpr const char* registry_did_not_respond = "The desktop app registry did not respond.";
inline constexpr const char* interface_not_found =
    "A portal frontend implementing `org.freedesktop.portal.GlobalShortcuts` was not found";
inline constexpr const char* no_response = "Portal error: no response";
inline constexpr const char* bus_not_available = "The desktop session bus is not available.";

// The command enable_game_overlay_shortcut: binds the overlay shortcut through the portal and
// waits for the first outcome; the binding then serves activations on its own thread until the
// desktop closes the session. Blocks: call it from a task.
std::expected<void, std::string> enable_game_overlay_shortcut(App& app);

// Registers `app_id` with the host application registry, waiting at most `limit` for the bus and
// the answer. A portal without the registry counts as success.
std::expected<void, std::string> register_app_id(const std::string& app_id, std::chrono::milliseconds limit);

// ---- pieces with no bus, exposed for the tests -------------------------------------------------

// Which call a failure came from: the interface check before a binding, or the registration.
enum class Call { version_read, registry };
// Whether a D-Bus error name means that the portal lacks the interface (or there is no portal).
bool interface_missing(std::string_view error_name, Call call);
// The text of a failed call: portal errors as "Portal request failed: {short name}: {message}",
// others as their message. `error_name` is the D-Bus error name, when the failure carries one.
std::string failure_text(const std::optional<std::string>& error_name, const std::string& message);
// The text of a request's Response code other than 0.
std::string response_text(std::uint32_t code);
// The SENDER element of request and session paths: ":1.42" → "1_42".
std::string sender_element(std::string_view unique_name);

}  // namespace launcher_lib::portal
