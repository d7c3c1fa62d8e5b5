// The yardstick of the start-up benchmark: a bare WebKitGTK window with the
// engine choices of the program's own (an ephemeral context with the
// document-viewer cache model, drawing without GL, a window of the same size
// without a system title bar) showing the same embedded page over the same
// kind of scheme, but with nothing of the program around it: no
// configuration thread, no setup hook, no commands. It answers one message
// of the page, "test_process", with its start time, and refuses the rest.
// Allows automation, so that WebKitWebDriver can start and watch it.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

#include "app/embedded_assets.h"
#include "shell/assets.h"

namespace {

constexpr const char* kScheme = "vexmoor";
constexpr const char* kOrigin = "vexmoor://app";

// Set once in main before gtk_main runs; on_create_view hands this same view to every automation
// session, so WebDriver drives the window that is already showing instead of a new one.
WebKitWebView* g_view = nullptr;

// Milliseconds since the epoch at which this process was started.
double process_start_ms() {
  // Field 22 of /proc/self/stat is the process's start in clock ticks after boot; it becomes epoch
  // milliseconds by taking the time since start off the real clock.
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // The command name in field 2 may itself hold spaces or ')', so parsing begins two characters
  // past the last ')', at field 3.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i < 22; ++i) rest >> field;  // field 22 is the start time
  unsigned long long ticks = 0;
  rest >> ticks;
  timespec boot{}, real{};
  // The boot clock is read here because the stat start time is counted from boot; reading it
  // beside the real clock ties the two together.
  clock_gettime(CLOCK_BOOTTIME, &boot);
  clock_gettime(CLOCK_REALTIME, &real);
  // E.g. boot clock at 100000 ms and ticks 9000 at 100 ticks/s: started 90000 ms after boot, so
  // 10000 ms ago, and the result is the real clock minus 10000.
  const double since_start_ms =
      (static_cast<double>(boot.tv_sec) * 1e3 + static_cast<double>(boot.tv_nsec) / 1e6) -
      static_cast<double>(ticks) * 1e3 / static_cast<double>(sysconf(_SC_CLK_TCK));
  return static_cast<double>(real.tv_sec) * 1e3 + static_cast<double>(real.tv_nsec) / 1e6 -
         since_start_ms;
}

// Each request on the scheme is answered from the embedded assets; a URI with no asset path, no
// asset or an asset that fails to decode ends in a not-found error.
void serve(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto path = vx::shell::asset_path_for(uri ? uri : "", kOrigin);
  const vx::shell::Asset* asset = path ? vx::app::embedded_assets().find(*path) : nullptr;
  std::optional<std::string> body = asset ? vx::shell::decode(*asset) : std::nullopt;
  if (!body) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The body moves to the heap so the bytes can point into it without a copy; the free function
  // deletes the string once the last reference to the bytes goes.
  auto* text = new std::string(std::move(*body));
  GBytes* bytes = g_bytes_new_with_free_func(
      text->data(), text->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, text);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  // These references can go here because the stream holds the bytes and the response holds the
  // stream.
  g_bytes_unref(bytes);
  g_object_unref(stream);
  const std::string type(vx::shell::content_type_for(asset->path));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer) {
  JSCValue* cmd = jsc_value_object_get_property(value, "cmd");
  char* name = jsc_value_to_string(cmd);
  // A missing or non-string cmd reads as empty and is refused with an error; only test_process
  // gets an answer.
  if (std::string(name ? name : "") == "test_process") {
    // The pid and start time go back as the JSON object that the start-up benchmark's page script
    // reads as process.startedAtMs.
    const std::string json = "{\"pid\":" + std::to_string(getpid()) +
                             ",\"startedAtMs\":" + std::to_string(process_start_ms()) + "}";
    JSCValue* answer = jsc_value_new_from_json(jsc_value_get_context(value), json.c_str());
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
  } else {
    webkit_script_message_reply_return_error_message(reply, "not in the bare window");
  }
  g_free(name);
  g_object_unref(cmd);
  // TRUE tells WebKit this handler answers the message through the reply.
  return TRUE;
}

WebKitWebView* on_create_view(WebKitAutomationSession*, gpointer) {
  return g_view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  // The session is given an application name and version before the create-web-view handler is
  // connected.
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "bare-window");
  webkit_application_info_set_version(info, 0, 1, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_view), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // The scheme, its security flags and automation are set up on the context before the view is
  // built with it, so the first load already goes through serve.
  webkit_web_context_register_uri_scheme(context, kScheme, serve, nullptr, nullptr);
  auto* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The handler name matches window.webkit.messageHandlers.vexmoor on the page, and the detailed
  // signal below catches only that handler's messages.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "vexmoor",
                                                                         nullptr);
  g_signal_connect(content, "script-message-with-reply-received::vexmoor", G_CALLBACK(on_message),
                   nullptr);

  auto* view_widget =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                              content, "is-controlled-by-automation", TRUE, nullptr));
  g_view = WEBKIT_WEB_VIEW(view_widget);
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(g_view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GdkRGBA background{0x1c / 255.0, 0x12 / 255.0, 0x10 / 255.0, 1.0};
  webkit_web_view_set_background_color(g_view, &background);
  webkit_web_view_load_uri(g_view, (std::string(kOrigin) + "/index.html").c_str());

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1180, 780);
  // An empty box set as the title bar and kept out of gtk_widget_show_all stays hidden, leaving
  // the window with no system title bar.
  GtkWidget* no_titlebar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_set_no_show_all(no_titlebar, TRUE);
  gtk_window_set_titlebar(GTK_WINDOW(window), no_titlebar);
  gtk_container_add(GTK_CONTAINER(window), view_widget);
  // Closing the window ends gtk_main, and main then returns 0.
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
