// The shell over GTK 3 and WebKitGTK 4.1.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "shell/shell.h"

namespace vx::shell {

namespace {

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using GRef = std::unique_ptr<T, GObjectUnref>;

// The longest the setup hook waits for the page to load before it runs anyway.
constexpr guint kSetupFallbackMs = 3000;

// The page's script message handler and the event function the page defines.
constexpr const char* kHandlerName = "vexmoor";
constexpr const char* kEventFunction = "window.__vexmoorEvent";

// Injected before the page's own script: a left press directly on an element
// marked data-drag-region moves the window once the pointer travels with the
// button held, and a double press toggles maximise. The move waits for the
// travel because a window manager takes the pointer for it: a move started at
// the first press would swallow the second press of a double click.
constexpr const char* kDragScript = R"JS((() => {
  const post = (cmd) => window.webkit.messageHandlers.vexmoor.postMessage({cmd, args: {}})
    .catch(() => {});
  let pressed = null;
  document.addEventListener('mousedown', (e) => {
    pressed = null;
    if (e.button !== 0) return;
    const t = e.target;
    if (!(t instanceof Element) || !t.hasAttribute('data-drag-region')) return;
    e.preventDefault();
    if (e.detail === 2) {
      post('shell:window.toggle_maximize');
    } else {
      pressed = {x: e.screenX, y: e.screenY};
    }
  }, true);
  document.addEventListener('mousemove', (e) => {
    if (!pressed) return;
    if ((e.buttons & 1) === 0) {
      pressed = null;
    } else if (Math.abs(e.screenX - pressed.x) + Math.abs(e.screenY - pressed.y) >= 3) {
      pressed = null;
      post('shell:window.start_dragging');
    }
  }, true);
  document.addEventListener('mouseup', () => { pressed = null; }, true);
})();)JS";

// Owns a pending reply to the page and the context its answer is built in.
struct Reply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  Reply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  void send(bool ok, const std::string& text) {
    if (ok) {
      GRef<JSCValue> value(jsc_value_new_from_json(context, text.c_str()));
      webkit_script_message_reply_return_value(reply, value.get());
    } else {
      webkit_script_message_reply_return_error_message(reply, text.c_str());
    }
  }
};

// Cancels a cancellable once a deadline passes, unless dropped before: bounds
// GLib's waits that take a cancellable but no time limit.
class CancelAt {
 public:
  CancelAt(GCancellable* cancellable, std::chrono::steady_clock::time_point deadline)
      : cancellable_(G_CANCELLABLE(g_object_ref(cancellable))), thread_([this, deadline] {
          std::unique_lock lock(mutex_);
          if (!wake_.wait_until(lock, deadline, [this] { return dropped_; })) {
            g_cancellable_cancel(cancellable_.get());
          }
        }) {}
  CancelAt(const CancelAt&) = delete;
  CancelAt& operator=(const CancelAt&) = delete;
  ~CancelAt() {
    {
      std::lock_guard lock(mutex_);
      dropped_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

 private:
  GRef<GCancellable> cancellable_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool dropped_ = false;
  std::thread thread_;  // last: it starts once the rest is there
};

class ShellApp;

// The part of the running shell that emissions reach; lives on the main thread.
struct EventTarget {
  WebKitWebView* view = nullptr;
  std::set<std::string, std::less<>> listened;
};

struct Emission {
  std::weak_ptr<EventTarget> target;
  std::string event;
  std::string payload;
};

gboolean deliver_emission(gpointer data) {
  std::unique_ptr<Emission> e(static_cast<Emission*>(data));
  auto target = e->target.lock();
  if (!target || !target->view || !target->listened.contains(e->event)) return G_SOURCE_REMOVE;
  // Only well-formed JSON goes into the script, so a payload cannot inject code.
  if (!json::Value::accept(e->payload)) {
    std::fprintf(stderr, "[shell] dropped event %s with a malformed payload\n", e->event.c_str());
    return G_SOURCE_REMOVE;
  }
  std::string script = std::string("typeof ") + kEventFunction + " === 'function' && " +
                       kEventFunction + "(" + json::to_compact(json::Value(e->event)) + ", " +
                       e->payload + ");";
  webkit_web_view_evaluate_javascript(target->view, script.c_str(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
  return G_SOURCE_REMOVE;
}

class GtkEventSink final : public EventSink {
 public:
  explicit GtkEventSink(std::weak_ptr<EventTarget> target) : target_(std::move(target)) {}
  void emit(std::string_view event, std::string json_payload) override {
    // g_idle_add is safe from any thread; the page gets it on the main thread.
    auto* e = new Emission{target_, std::string(event), std::move(json_payload)};
    g_idle_add_full(G_PRIORITY_DEFAULT, deliver_emission, e, nullptr);
  }

 private:
  std::weak_ptr<EventTarget> target_;
};

class MainWindow final : public Window {
 public:
  explicit MainWindow(std::string label) : label_(std::move(label)) {}
  std::string_view label() const override { return label_; }
  void set_always_on_top(bool on_top) override {
    on_top_ = on_top;
    if (window) gtk_window_set_keep_above(window, on_top ? TRUE : FALSE);
  }
  bool is_always_on_top() const override { return on_top_; }

  GtkWindow* window = nullptr;

 private:
  std::string label_;
  bool on_top_ = false;
};

struct Press {
  guint button = 0;
  double x_root = 0;
  double y_root = 0;
  guint32 time = 0;
};

class ShellApp final : public Application {
 public:
  ShellApp(Config config, SetupHook setup, CommandHandler handler, bool dialog, bool automation)
      : config_(std::move(config)),
        origin_(config_.origin()),
        setup_(std::move(setup)),
        handler_(std::move(handler)),
        dialog_(dialog),
        automation_(automation),
        target_(std::make_shared<EventTarget>()),
        app_(config_, std::make_shared<GtkEventSink>(target_)),
        window_(config_.window.label) {}

  ~ShellApp() override {
    target_->view = nullptr;
    if (setup_source_) g_source_remove(setup_source_);
    // The engine may release its objects, and the script contexts with them,
    // after us: none of its callbacks may reach a shell being destroyed.
    if (view_) g_signal_handlers_disconnect_by_data(view_, this);
    if (content_) g_signal_handlers_disconnect_by_data(content_.get(), this);
    if (context_) g_signal_handlers_disconnect_by_data(context_.get(), this);
    if (gtk_app_) g_signal_handlers_disconnect_by_data(gtk_app_.get(), this);
  }

  Instance register_instance(const std::string& id, std::chrono::milliseconds bound) override;
  int run() override;

 private:
  void create_context();
  void create_window();
  // Runs the setup hook once; false when it failed (the loop is then ending).
  bool run_setup();
  void serve(WebKitURISchemeRequest* request);
  void on_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void run_operation(Operation op, Request& req);
  void open_dialog(Request& req);
  std::optional<std::string> page_origin() const;

  static gboolean on_quit_signal(gpointer self) {
    auto* app = static_cast<ShellApp*>(self);
    if (app->window_.window) {
      gtk_widget_destroy(GTK_WIDGET(app->window_.window));
    } else {
      gtk_main_quit();
    }
    return G_SOURCE_CONTINUE;
  }
  // Another start of the program asked for its window: this one comes
  // forward instead of a second one opening.
  static void on_activate(GApplication*, gpointer self) {
    auto* app = static_cast<ShellApp*>(self);
    if (app->window_.window) gtk_window_present(app->window_.window);
  }
  static void on_scheme(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<ShellApp*>(self)->serve(request);
  }
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self) {
    auto* app = static_cast<ShellApp*>(self);
    // No command is answered before the setup hook has returned; after a
    // failed hook none is answered at all.
    if (app->run_setup()) app->on_message(value, reply);
    return TRUE;
  }
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    if (event == WEBKIT_LOAD_FINISHED) static_cast<ShellApp*>(self)->schedule_setup();
  }
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer self) {
    static_cast<ShellApp*>(self)->schedule_setup();
    return FALSE;
  }
  static gboolean on_setup_due(gpointer self) {
    auto* app = static_cast<ShellApp*>(self);
    app->setup_source_ = 0;
    app->run_setup();
    return G_SOURCE_REMOVE;
  }
  // Runs the hook from the loop as soon as it is idle.
  void schedule_setup() {
    if (setup_state_ != SetupState::Pending) return;
    if (setup_source_) g_source_remove(setup_source_);
    setup_source_ = g_idle_add(on_setup_due, this);
  }
  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
    auto* app = static_cast<ShellApp*>(self);
    if (event->type == GDK_BUTTON_PRESS) {
      app->last_press_ = Press{event->button, event->x_root, event->y_root, event->time};
    }
    return FALSE;
  }
  // A move asked for after the button went up would follow a pointer that
  // no longer holds the window.
  static gboolean on_button_release(GtkWidget*, GdkEventButton* event, gpointer self) {
    auto* app = static_cast<ShellApp*>(self);
    if (event->button == app->last_press_.button) app->last_press_.button = 0;
    return FALSE;
  }
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer self);
  static WebKitWebView* on_create_automation_view(WebKitAutomationSession*, gpointer self) {
    return static_cast<ShellApp*>(self)->view_;
  }

  Config config_;
  std::string origin_;
  SetupHook setup_;
  CommandHandler handler_;
  bool dialog_;
  bool automation_;
  std::shared_ptr<EventTarget> target_;
  App app_;
  MainWindow window_;
  GRef<GtkApplication> gtk_app_;  // once registered under the application id
  GRef<WebKitWebContext> context_;
  GRef<WebKitUserContentManager> content_;
  WebKitWebView* view_ = nullptr;  // owned by the window
  Press last_press_;
  int exit_code_ = 0;
  enum class SetupState { Pending, Done, Failed };
  SetupState setup_state_ = SetupState::Pending;
  guint setup_source_ = 0;
};

void ShellApp::create_context() {
  context_.reset(webkit_web_context_new_ephemeral());
  // The page is one small document from memory: keep no page cache around.
  webkit_web_context_set_cache_model(context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context_.get(), config_.scheme.c_str(), on_scheme, this,
                                         nullptr);
  auto* security = webkit_web_context_get_security_manager(context_.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, config_.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, config_.scheme.c_str());
  if (automation_) {
    webkit_web_context_set_automation_allowed(context_.get(), TRUE);
    g_signal_connect(context_.get(), "automation-started", G_CALLBACK(on_automation_started), this);
  }
}

void ShellApp::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                     gpointer self) {
  auto* app = static_cast<ShellApp*>(self);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, app->config_.product_name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(app->config_.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, static_cast<guint64>(major),
                                      static_cast<guint64>(minor), static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_automation_view), self);
}

gboolean ShellApp::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer self) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* app = static_cast<ShellApp*>(self);
  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  auto origin = origin_of(uri ? uri : "");
  // The page never leaves its own origin, and never opens a second window.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !origin || *origin != app->origin_) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

void ShellApp::create_window() {
  if (config_.window.dark_controls) {
    // Pop-up lists of selects are GTK menus of this process, not the page's
    // drawing: only the process's theme preference makes them dark.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  }
  content_.reset(webkit_user_content_manager_new());
  webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(),
                                                                         kHandlerName, nullptr);
  g_signal_connect(content_.get(),
                   (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                   G_CALLBACK(on_script_message), this);
  WebKitUserScript* drag =
      webkit_user_script_new(kDragScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_.get(), drag);
  webkit_user_script_unref(drag);

  auto* view_widget = GTK_WIDGET(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "user-content-manager", content_.get(),
      "is-controlled-by-automation", automation_ ? TRUE : FALSE, nullptr));
  view_ = WEBKIT_WEB_VIEW(view_widget);
  {
    // The page is flat and small: drawing it without GL saves about 100 MB
    // across the processes.
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  target_->view = view_;

  const auto& w = config_.window;
  GdkRGBA background{w.background.r / 255.0, w.background.g / 255.0, w.background.b / 255.0,
                     w.background.a / 255.0};
  webkit_web_view_set_background_color(view_, &background);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);
  g_signal_connect(view_, "button-release-event", G_CALLBACK(on_button_release), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);

  // Loading starts before the window is built, so that the web process
  // starts while the window is being made.
  std::string url = origin_ + "/" + w.url;
  webkit_web_view_load_uri(view_, url.c_str());

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  window_.window = GTK_WINDOW(window);
  g_signal_connect_swapped(view_, "close", G_CALLBACK(gtk_widget_destroy), window);
  gtk_window_set_title(window_.window, w.title.c_str());
  gtk_window_set_default_size(window_.window, w.width, w.height);
  // The minimum is the page's: a size request on the view, so that the
  // frame of client-side decorations comes on top of it.
  gtk_widget_set_size_request(view_widget, w.min_width, w.min_height);
  gtk_window_set_position(window_.window, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(window_.window, TRUE);
  // No system title bar: the page draws its own from the window's top edge,
  // while client-side decorations keep the resize borders and the shadow.
  GtkWidget* no_titlebar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_set_no_show_all(no_titlebar, TRUE);
  gtk_window_set_titlebar(window_.window, no_titlebar);

  char css[96];
  std::snprintf(css, sizeof css, "window { background-color: #%02x%02x%02x; }", w.background.r,
                w.background.g, w.background.b);
  GRef<GtkCssProvider> provider(gtk_css_provider_new());
  gtk_css_provider_load_from_data(provider.get(), css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window),
                                 GTK_STYLE_PROVIDER(provider.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

  // The installed icon theme's image under the program's identifier is the
  // one its desktop entry names; the embedded image serves a program started
  // from its build folder, where no theme has it.
  const bool themed_icon =
      !config_.identifier.empty() &&
      gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), config_.identifier.c_str());
  if (themed_icon) {
    gtk_window_set_icon_name(window_.window, config_.identifier.c_str());
  } else if (!config_.window_icon_png.empty()) {
    GRef<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
    if (gdk_pixbuf_loader_write(loader.get(), config_.window_icon_png.data(),
                                config_.window_icon_png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader.get(), nullptr)) {
      if (auto* icon = gdk_pixbuf_loader_get_pixbuf(loader.get())) {
        gtk_window_set_icon(window_.window, icon);
      }
    } else {
      gdk_pixbuf_loader_close(loader.get(), nullptr);
    }
  }

  gtk_container_add(GTK_CONTAINER(window), view_widget);
  // The desktop sees the window as the registered application's.
  if (gtk_app_) gtk_window_set_application(window_.window, gtk_app_.get());
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* app = static_cast<ShellApp*>(self);
                     app->target_->view = nullptr;
                     app->view_ = nullptr;
                     app->window_.window = nullptr;
                     // The loop may have ended already (a failed setup hook),
                     // and the window goes after it.
                     if (gtk_main_level() > 0) gtk_main_quit();
                   }),
                   this);

  gtk_widget_show_all(window);
}

void ShellApp::serve(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto path = asset_path_for(uri ? uri : "", origin_);
  const Asset* asset = path ? config_.assets.find(*path) : nullptr;
  std::optional<std::string> body;
  if (asset) body = decode(*asset);

  guint status = 200;
  const char* reason = "OK";
  std::string content_type;
  if (!asset) {
    status = 404;
    reason = "Not Found";
    body = "Not found";
    content_type = "text/plain";
  } else if (!body) {
    status = 500;
    reason = "Internal Server Error";
    body = "The embedded file is damaged";
    content_type = "text/plain";
  } else {
    content_type = content_type_for(asset->path);
  }

  auto* text = new std::string(std::move(*body));
  GBytes* bytes = g_bytes_new_with_free_func(
      text->data(), text->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, text);
  GRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  GRef<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes))));
  g_bytes_unref(bytes);
  webkit_uri_scheme_response_set_status(response.get(), status, reason);
  webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy",
                              config_.content_security_policy.c_str());
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

std::optional<std::string> ShellApp::page_origin() const {
  if (!view_) return std::nullopt;
  const char* uri = webkit_web_view_get_uri(view_);
  return origin_of(uri ? uri : "");
}

void ShellApp::on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<Reply>(reply, jsc_value_get_context(value));
  auto respond = [pending](bool ok, std::string text) { pending->send(ok, text); };

  auto origin = page_origin();
  if (!origin || *origin != origin_) {
    respond(false, "message refused: it does not come from the page of window \"" +
                       std::string(window_.label()) + "\"");
    return;
  }

  json::Value message;
  {
    char* text = jsc_value_to_json(value, 0);
    std::string json_text = text ? text : "";
    g_free(text);
    try {
      message = json::parse_strict(json_text);
    } catch (const std::exception&) {
      message = nullptr;
    }
  }
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    respond(false, "invalid message: expected {cmd: string, args: object}");
    return;
  }
  std::string name = message["cmd"].get<std::string>();
  json::Value args = json::Value::object();
  // Moved, not copied: arguments may nest as deep as the reader allows.
  if (auto it = message.find("args"); it != message.end() && it->is_object()) {
    args = std::move(*it);
  }

  Request req(app_, window_, name, std::move(args), std::move(respond));
  try {
    if (name.starts_with(kShellPrefix)) {
      auto op = parse_operation(name);
      if (!op || !config_.grant.allows(*op, window_.label(), *origin) ||
          (*op == Operation::DialogOpen && !dialog_)) {
        req.reject(refusal_message(name, window_.label()));
        return;
      }
      run_operation(*op, req);
      return;
    }
    if (!handler_ || !handler_(req)) req.reject(command_not_found(name));
  } catch (const InputError& e) {
    req.reject(e.what());
  } catch (const std::exception& e) {
    req.reject(std::string("command `") + name + "` failed: " + e.what());
  }
}

void ShellApp::run_operation(Operation op, Request& req) {
  GtkWindow* window = window_.window;
  if (!window) {
    req.reject("the window is gone");
    return;
  }
  switch (op) {
    case Operation::WindowMinimize:
      gtk_window_iconify(window);
      break;
    case Operation::WindowToggleMaximize:
      if (gtk_window_is_maximized(window)) {
        gtk_window_unmaximize(window);
      } else {
        gtk_window_maximize(window);
      }
      break;
    case Operation::WindowClose:
      req.resolve(nullptr);
      gtk_window_close(window);
      return;
    case Operation::WindowStartDragging:
      // The move follows the press that the page reported; the pointer is
      // still down while the message arrives.
      if (last_press_.button == 1) {
        gtk_window_begin_move_drag(window, 1, static_cast<gint>(last_press_.x_root),
                                   static_cast<gint>(last_press_.y_root), last_press_.time);
      }
      break;
    case Operation::WindowSetAlwaysOnTop:
      window_.set_always_on_top(req.arg("value", json::read_bool));
      break;
    case Operation::WindowIsMaximized:
      req.resolve(gtk_window_is_maximized(window) ? true : false);
      return;
    case Operation::WindowIsAlwaysOnTop:
      req.resolve(window_.is_always_on_top());
      return;
    case Operation::EventListen:
      target_->listened.insert(req.arg("event", json::read_string));
      break;
    case Operation::EventUnlisten: {
      auto event = req.arg("event", json::read_string);
      if (auto it = target_->listened.find(event); it != target_->listened.end()) {
        target_->listened.erase(it);
      }
      break;
    }
    case Operation::DialogOpen:
      open_dialog(req);
      return;
    default:
      req.reject(refusal_message(req.name(), window_.label()));
      return;
  }
  req.resolve(nullptr);
}

struct DialogAnswer {
  GtkFileChooserNative* chooser;
  Request::Responder respond;
};

void ShellApp::open_dialog(Request& req) {
  std::string title = "Open";
  if (req.args().contains("title") && !req.args()["title"].is_null()) {
    title = req.arg("title", json::read_string);
  }
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.c_str(), window_.window, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, "Sound");
  for (const char* pattern : {"*.wav", "*.mp3", "*.WAV", "*.MP3"}) {
    gtk_file_filter_add_pattern(filter, pattern);
  }
  gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);

  // The dialog answers later: the request's answer moves into the dialog.
  auto* answer = new DialogAnswer{chooser, req.take_responder()};
  g_signal_connect(chooser, "response",
                   G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     std::unique_ptr<DialogAnswer> a(static_cast<DialogAnswer*>(data));
                     json::Value path = nullptr;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                         path = std::string(file);
                         g_free(file);
                       }
                     }
                     a->respond(true, json::to_compact(path));
                     g_object_unref(a->chooser);
                   }),
                   answer);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

bool ShellApp::run_setup() {
  if (setup_state_ != SetupState::Pending) return setup_state_ == SetupState::Done;
  if (setup_source_) {
    g_source_remove(setup_source_);
    setup_source_ = 0;
  }
  setup_state_ = SetupState::Done;
  if (setup_) {
    if (auto failure = setup_(app_)) {
      std::fprintf(stderr, "error while running setup hook: %s\n", failure->c_str());
      std::fflush(stderr);
      setup_state_ = SetupState::Failed;
      exit_code_ = 101;
      gtk_main_quit();
      return false;
    }
  }
  return true;
}

// GTK's application uniqueness: the first process to register the id on the
// session bus holds it; a later one finds it held and asks the holder to
// activate, which brings its window forward. Before that, GLib asks the
// holder for its actions and waits up to D-Bus's default of 25 s for the
// answer, which the holder gives from its main loop: a long command, or the
// wait for saves at its end, keeps it from answering. That wait is bounded
// here. The activation itself is not waited for.
Instance ShellApp::register_instance(const std::string& id, std::chrono::milliseconds bound) {
  if (!g_application_id_is_valid(id.c_str())) return Instance::Alone;
  GRef<GCancellable> cancel(g_cancellable_new());
  CancelAt give_up(cancel.get(), std::chrono::steady_clock::now() + bound);
  // A holder that has just ended fails the first try (its answer never
  // comes); the next finds the id free.
  for (int attempt = 0; attempt < 3 && !g_cancellable_is_cancelled(cancel.get()); ++attempt) {
    GRef<GtkApplication> candidate(gtk_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS));
    GApplication* application = G_APPLICATION(candidate.get());
    g_signal_connect(application, "activate", G_CALLBACK(on_activate), this);
    GError* error = nullptr;
    if (!g_application_register(application, cancel.get(), &error)) {
      g_clear_error(&error);
      g_signal_handlers_disconnect_by_data(application, this);
      continue;
    }
    // Kept for the life of the process: GLib objects to a registered
    // application going away.
    gtk_app_ = std::move(candidate);
    GDBusConnection* bus = g_application_get_dbus_connection(application);
    if (g_application_get_is_remote(application)) {
      g_signal_handlers_disconnect_by_data(application, this);
      g_application_activate(application);
      if (bus) g_dbus_connection_flush_sync(bus, cancel.get(), nullptr);
      return Instance::Forwarded;
    }
    // Without a session bus GLib registers the application in this process
    // only.
    return bus ? Instance::First : Instance::Alone;
  }
  return Instance::Alone;
}

// The window and its page come first: the web process starts, the page is
// served and drawn while the setup hook has not run yet. The hook runs on
// this thread once the page has loaded, or at the page's first command,
// whichever comes first (with a fall-back for a page that never reports
// back), so its waits (the audio output above all) are not in the way of
// the first paint; a command that comes first waits for it.
int ShellApp::run() {
  create_context();
  create_window();
  setup_source_ = g_timeout_add(kSetupFallbackMs, on_setup_due, this);
  // A logout, a shutdown or Ctrl+C in a terminal closes the window as its
  // close button does, so the program ends the one way it always ends. The
  // handlers stay once the loop has ended: a second signal does not cut short
  // what the program finishes before it exits.
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal, on_quit_signal, this);
  gtk_main();
  // The window leaves the screen now, before the process finishes its work.
  if (window_.window) gtk_widget_destroy(GTK_WIDGET(window_.window));
  gdk_display_flush(gdk_display_get_default());
  return exit_code_;
}

}  // namespace

std::variant<std::unique_ptr<Application>, BuildError> Builder::build(Config config) {
  if (config.scheme.empty()) return BuildError{"the configuration names no URI scheme"};
  if (!config.assets.find(config.window.url)) {
    return BuildError{"the window's page \"" + config.window.url + "\" is not among the assets"};
  }
  // The window's class (WM_CLASS on X11, the application id on Wayland) is
  // the identifier that names the desktop entry, so that a desktop groups the
  // window under its launcher. The name goes before the display opens; GTK's
  // start-up derives a capitalised class from it, which is replaced after.
  if (!config.identifier.empty()) g_set_prgname(config.identifier.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return BuildError{std::string("cannot open display: ") + (display ? display : "")};
  }
  if (!config.identifier.empty()) gdk_set_program_class(config.identifier.c_str());
  return std::unique_ptr<Application>(std::make_unique<ShellApp>(
      std::move(config), std::move(setup_), std::move(handler_), dialog_, automation_));
}

}  // namespace vx::shell
