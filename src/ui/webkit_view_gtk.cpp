/*
 * Implements the window view on GTK and WebKit. The engine creates an ephemeral web context,
 * serves the this: and res: schemes through its single window, and runs the GLib main loop until a
 * posted Stop quits it. The page reaches native code by posting JSON messages with replies;
 * OnMessage routes native calls to the attached object and window operations to WindowOp. Calls
 * from native code into the script go through CallFunction, which queues them until the page's
 * shim reports ready. The window appears only after Show and once the document has loaded or
 * become ready, and Close hides it and stops the loop.
 */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "system/process_launch.h"
#include "ui/browser_view.h"
#include "ui/webkit_view.h"

namespace vellarena::ui {
namespace {

// The document may load only from the archive (and data: URLs); nothing reaches the network.
constexpr char kPolicy[] =
    "default-src this: res: data: blob: 'unsafe-inline'; connect-src this: res:";
// The same policy with 'unsafe-eval' added, chosen when the engine's runtime features include
// eval.
constexpr char kPolicyEval[] =
    "default-src this: res: data: blob: 'unsafe-inline' 'unsafe-eval'; connect-src this: res:";

template <typename T>
struct GObjectDeleter {
  void operator()(T* p) const { g_object_unref(p); }
};

class WebKitEngine;

// Test hook: VELLARENA_UI_TEST_SCRIPT names a script file that runs in the main document
// once it has loaded, so that tests can drive the real window. The script reports through
// window.webkit.messageHandlers.vellarenaTest.postMessage(text): one line on stdout.
void AddTestScript(WebKitUserContentManager* content) {
  // An unset or empty variable leaves the page without the hook.
  const char* path = std::getenv("VELLARENA_UI_TEST_SCRIPT");
  if (!path || !*path) return;
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  // The stream state is checked after reading, so both a missing file and a failed read print the
  // message and add no script.
  if (!file) {
    std::cerr << "vellarena-setup: cannot read the test script " << path << std::endl;
    return;
  }
  WebKitUserScript* script =
      webkit_user_script_new(text.str().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "vellarenaTest",
                                                                         nullptr);
  g_signal_connect(content, "script-message-with-reply-received::vellarenaTest",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer) -> gboolean {
                     // Each message prints one line, and the reply is answered with undefined so
                     // that the page's promise resolves.
                     char* line = jsc_value_to_string(value);
                     std::cout << (line ? line : "") << std::endl;
                     g_free(line);
                     JSCValue* done = jsc_value_new_undefined(jsc_value_get_context(value));
                     webkit_script_message_reply_return_value(reply, done);
                     g_object_unref(done);
                     return TRUE;
                   }),
                   nullptr);
}

// One top-level GTK window holding the web view: it serves archive requests, answers page messages
// and buffers script calls until the document's shim is ready.
class WebKitWindow : public IWindow {
 public:
  WebKitWindow(WebKitEngine& engine, IWindowDelegate* delegate);
  ~WebKitWindow() override;

  void SetMediaType(const std::string&) override {}
  void SetHostCallback(IHostCallback* host) override { host_ = host; }
  void AttachNativeObject(INativeObject* object) override { native_ = object; }
  // Returns true at once, because the page loads later on the main loop.
  bool LoadFile(const std::string& uri) override {
    webkit_web_view_load_uri(view_, uri.c_str());
    return true;
  }
  // Only data for the request that ServeScheme is serving right now is kept; data for any other
  // URI is dropped.
  void DataReady(const std::string& uri, std::string data) override {
    if (uri == pendingUri_) pendingData_ = std::move(data);
  }
  void CallFunction(const std::string& name, std::vector<Value> args) override;
  // The request is remembered, so a window asked to show before its document loads appears once
  // OnLoadChanged or the ready message arrives.
  void Show() override {
    showRequested_ = true;
    if (ready_ || loaded_) Present();
  }
  void Close() override;

  GtkWidget* toplevel() const { return window_; }
  static void ServeScheme(WebKitURISchemeRequest* request, gpointer self);

 private:
  static gboolean OnMessage(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer self);
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self);
  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self);
  static void OnViewClose(WebKitWebView*, gpointer self);
  static void OnFolderChosen(GtkNativeDialog* dialog, gint response, gpointer);

  // Answers a window operation of the shim; false when the answer comes later.
  bool WindowOp(const std::string& op, const nlohmann::json& args, Value& answer,
                WebKitScriptMessageReply* reply);
  void ApplySettings(const nlohmann::json& settings);
  void Present();
  void Centre();
  void Evaluate(const std::string& json);

  WebKitEngine& engine_;
  IWindowDelegate* delegate_;
  IHostCallback* host_ = nullptr;
  INativeObject* native_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // The URI that ServeScheme is answering and the bytes DataReady delivered for it; both are empty
  // between requests.
  std::string pendingUri_, pendingData_;
  std::deque<std::string> waiting_;  // script calls made before the document was ready
  // Set when the current document's shim reports ready and cleared when a new load starts;
  // CallFunction queues calls while it is false.
  bool ready_ = false;
  // Size taken from the document's settings, 0 until set; Centre prefers it to GTK's own size.
  int width_ = 0, height_ = 0;
  // loaded_ records a finished load, showRequested_ a Show call, shown_ that Present ran and
  // closed_ that Close ran; Present and Close each act only once.
  bool loaded_ = false;
  bool showRequested_ = false;
  bool shown_ = false;
  bool closed_ = false;
};

// Owns the web context, the main loop and the single window. AppInit sets up the context and the
// loop that CreateMainWindow and Run then use.
class WebKitEngine : public IUiEngine {
 public:
  ~WebKitEngine() override { Shutdown(); }

  bool AppInit(const std::vector<std::string>&, std::string* error) override {
    // gtk_init_check returns false instead of aborting when there is no display, so the caller
    // gets a reason and can choose another view.
    if (!gtk_init_check(nullptr, nullptr)) {
      if (error) *error = "no display for the window (DISPLAY/WAYLAND_DISPLAY), or GTK failed";
      return false;
    }
    // An ephemeral context keeps no cookies, cache or storage on disk.
    context_ = webkit_web_context_new_ephemeral();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    // Both schemes are answered by ServeScheme. They are marked secure, so pages on them count as
    // a secure context, and CORS-enabled, so requests between them are allowed.
    for (const char* scheme : {"this", "res"}) {
      webkit_web_context_register_uri_scheme(context_, scheme, &ServeScheme, this, nullptr);
      webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
    loop_ = g_main_loop_new(nullptr, FALSE);
    return true;
  }
  IWindow* CreateMainWindow(IWindowDelegate* delegate) override {
    // A second call returns the first window and ignores the new delegate.
    if (!window_) window_ = std::make_unique<WebKitWindow>(*this, delegate);
    return window_.get();
  }
  int Run() override {
    // If a Stop task has already run before Run, the loop is not entered and the stored result is
    // returned at once.
    if (!stopped_) g_main_loop_run(loop_);
    return result_;
  }
  void Stop(int result) override {
    // From any thread: the loop owner quits it.
    Post([this, result] {
      // Only the first Stop sets the result; for example, Stop(3) followed by Stop(0) makes Run
      // return 3.
      if (!stopped_) result_ = result;
      stopped_ = true;
      g_main_loop_quit(loop_);
    });
  }
  // Runs the task once on the main loop at default priority. The heap copy is deleted by the
  // destroy notify after it runs, or if the source is removed before running.
  void Post(std::function<void()> task) override {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }
  // The window goes first, while the context it uses is still alive. The destructor also calls
  // this, and nulling the pointers makes a second call do nothing.
  void Shutdown() override {
    window_.reset();
    if (loop_) g_main_loop_unref(loop_);
    loop_ = nullptr;
    if (context_) g_object_unref(context_);
    context_ = nullptr;
  }

  WebKitWebContext* context() const { return context_; }
  unsigned runtimeFeatures() const { return runtimeFeatures_; }
  WebKitWindow* window() const { return window_.get(); }

 private:
  static void ServeScheme(WebKitURISchemeRequest* request, gpointer self);

  WebKitWebContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::unique_ptr<WebKitWindow> window_;
  bool stopped_ = false;
  int result_ = 0;
};

// Requests that arrive before the main window exists fail as not found; otherwise the window
// answers them.
void WebKitEngine::ServeScheme(WebKitURISchemeRequest* request, gpointer self) {
  auto* engine = static_cast<WebKitEngine*>(self);
  if (!engine->window_) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no window");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  WebKitWindow::ServeScheme(request, engine->window_.get());
}

WebKitWindow::WebKitWindow(WebKitEngine& engine, IWindowDelegate* delegate)
    : engine_(engine), delegate_(delegate) {
  // The page reaches native code through the "vellarena" handler, whose messages expect a reply;
  // OnMessage answers each one.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "vellarena",
                                                                         nullptr);
  g_signal_connect(content, "script-message-with-reply-received::vellarena", G_CALLBACK(&OnMessage),
                   this);
  AddTestScript(content);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // VELLARENA_DEBUG, set to any value, turns on the inspector and copies console messages to
  // stdout.
  webkit_settings_set_enable_developer_extras(settings, std::getenv("VELLARENA_DEBUG") != nullptr);
  webkit_settings_set_enable_write_console_messages_to_stdout(
      settings, std::getenv("VELLARENA_DEBUG") != nullptr);
  const bool eval = engine.runtimeFeatures() & kRuntimeFeatureEval;
  // The view uses the engine's context, so the this: and res: handlers registered in AppInit serve
  // it, and the default content security policy keeps the document to the archive.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", engine.context(),
                                       "user-content-manager", content, "settings", settings,
                                       "default-content-security-policy",
                                       eval ? kPolicyEval : kPolicy, nullptr));
  // The view holds its own references to the settings and the content manager, so the local ones
  // are dropped.
  g_object_unref(settings);
  g_object_unref(content);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&OnDecidePolicy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&OnLoadChanged), this);
  g_signal_connect(view_, "close", G_CALLBACK(&OnViewClose), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // The window's floating reference is sunk so that this object owns one; the destructor drops it
  // after destroying the widget.
  g_object_ref_sink(window_);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(&OnDelete), this);
}

WebKitWindow::~WebKitWindow() {
  if (window_) {
    // Handlers are disconnected first so that no callback reaches this object while it is being
    // torn down.
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);
    g_object_unref(window_);
  }
}

// Serves one this: or res: request synchronously. The host callback, or ServeLoadRequest on the
// archive, hands the bytes back through DataReady under pendingUri_ before returning kServed.
void WebKitWindow::ServeScheme(WebKitURISchemeRequest* request, gpointer self) {
  auto* window = static_cast<WebKitWindow*>(self);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  window->pendingUri_ = uri;
  window->pendingData_.clear();
  const LoadResult result = window->host_
                                ? window->host_->OnLoadData(*window, uri)
                                : ServeLoadRequest(window->engine_.archive(), *window, uri);
  window->pendingUri_.clear();
  // Any result other than kServed fails the request as not found.
  if (result != LoadResult::kServed) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const gsize size = window->pendingData_.size();
  // GBytes copies the data, so pendingData_ can be cleared once the stream has been handed over.
  GBytes* bytes = g_bytes_new(window->pendingData_.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The MIME type comes from the path part of the routed URI.
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size),
                                   MimeTypeForPath(RouteLoadRequest(uri).path).c_str());
  g_object_unref(stream);
  g_bytes_unref(bytes);
  window->pendingData_.clear();
}

// Each message is a JSON object. Kind "native" with member and args calls the native object; kind
// "window" with op and args runs a window operation. The reply carries {"result": value}, or an
// error message that rejects the page's promise.
gboolean WebKitWindow::OnMessage(WebKitUserContentManager*, JSCValue* value,
                                 WebKitScriptMessageReply* reply, gpointer self) {
  auto* window = static_cast<WebKitWindow*>(self);
  char* text = jsc_value_to_string(value);
  // With exceptions off, bad text parses to a discarded value that is not an object, so the answer
  // stays "malformed call".
  const auto message = nlohmann::json::parse(text ? text : "", nullptr, false);
  g_free(text);
  Value answer = Value::Error("malformed call");
  try {
    const auto kind = message.is_object() ? message.value("kind", nlohmann::json()) : nullptr;
    // The key for the name depends on the kind: member for native calls, op for window operations.
    const auto name = message.is_object()
                          ? message.value(kind == "native" ? "member" : "op", nlohmann::json())
                          : nullptr;
    auto args = message.is_object() ? message.value("args", nlohmann::json()) : nullptr;
    if (kind == "native" && name.is_string()) {
      std::vector<Value> values;
      // If args is not an array, the method is called with no arguments.
      if (args.is_array()) {
        for (const auto& a : args) values.push_back(Value::FromJson(a));
      }
      answer = window->native_ ? window->native_->Invoke(name, values)
                               : Value::Error("no native object");
    } else if (kind == "window" && name.is_string()) {
      if (!args.is_object()) args = nlohmann::json::object();
      // False means WindowOp has kept the reply to answer later, so nothing is sent now.
      if (!window->WindowOp(name, args, answer, reply)) return TRUE;
    }
  } catch (const nlohmann::json::exception&) {
    answer = Value::Error("malformed call");  // a member of the wrong type
  }
  if (answer.isError()) {
    webkit_script_message_reply_return_error_message(reply, answer.ToString().c_str());
    return TRUE;
  }
  nlohmann::json wrapped = nlohmann::json::object();
  // An undefined answer sends an empty object with no result key.
  if (answer.type() != Value::Type::kUndefined) wrapped["result"] = answer.ToJson();
  // ensure_ascii with the replace handler makes the text pure ASCII, and any invalid UTF-8 becomes
  // U+FFFD.
  const std::string json = wrapped.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  JSCValue* result = jsc_value_new_string(jsc_value_get_context(value), json.c_str());
  webkit_script_message_reply_return_value(reply, result);
  g_object_unref(result);
  return TRUE;
}

// Each operation answers true unless it sets another answer. Only selectFolder without an answer
// from the environment returns false, and OnFolderChosen replies later.
bool WebKitWindow::WindowOp(const std::string& op, const nlohmann::json& args, Value& answer,
                            WebKitScriptMessageReply* reply) {
  answer = Value(true);
  GtkWindow* window = GTK_WINDOW(window_);
  // The shim's first message. It applies the window settings, shows the window if asked, tells the
  // delegate, and then flushes queued calls in order, stopping if one of them closes the window.
  if (op == "ready") {
    ApplySettings(args);
    ready_ = true;
    if (showRequested_) Present();
    if (delegate_) delegate_->OnDocumentReady();
    while (!waiting_.empty() && !closed_) {
      Evaluate(waiting_.front());
      waiting_.pop_front();
    }
  } else if (op == "focus") {
    if (delegate_) delegate_->OnFocusChanged(args.value("focused", false));
  } else if (op == "screen") {
    if (delegate_) delegate_->OnScreenSize(args.value("width", 0), args.value("height", 0));
  } else if (op == "close") {
    // Closing inside the handler would stop the loop before the reply is sent; posting lets this
    // true reply go out first.
    engine_.Post([this] { Close(); });  // after the reply has gone out
  } else if (op == "minimize") {
    gtk_window_iconify(window);
  } else if (op == "center") {
    Centre();
  } else if (op == "startMove") {
    // Button 1 and the page's coordinates start a window drag, as if the title bar had been
    // pressed.
    gtk_window_begin_move_drag(window, 1, args.value("x", 0), args.value("y", 0), GDK_CURRENT_TIME);
  } else if (op == "listFolder") {
    const auto path = args.value("path", nlohmann::json());
    answer = ListFolderJson(path.is_string() ? path.get<std::string>() : "");
  } else if (op == "openExternal") {
    const std::string url = args.value("url", "");
    answer = url.rfind("https://", 0) == 0 || url.rfind("http://", 0) == 0;
    if (answer.ToFlag()) OpenUrl(url);
  } else if (op == "selectFolder") {
    std::string url;
    // An answer supplied by the environment skips the dialog.
    if (FolderAnswerFromEnvironment(url)) {
      answer = url;
      return true;
    }
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        "Select folder", window, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", "_Cancel");
    // The reply is kept alive on the chooser; unreffing the chooser in OnFolderChosen releases it.
    webkit_script_message_reply_ref(reply);
    g_object_set_data_full(G_OBJECT(chooser), "reply", reply,
                           reinterpret_cast<GDestroyNotify>(webkit_script_message_reply_unref));
    g_signal_connect(chooser, "response", G_CALLBACK(&OnFolderChosen), nullptr);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    return false;
  } else {
    answer = Value::Error("unknown window operation " + op);
  }
  return true;
}

// Reads string settings only. For example, width "800" and height "600" resize the view and the
// window and record the size for Centre, while "0" or a non-number leaves the size alone.
// resizable "no" and frame "none" turn those features off; any other value turns them on.
void WebKitWindow::ApplySettings(const nlohmann::json& settings) {
  GtkWindow* window = GTK_WINDOW(window_);
  auto text = [&](const char* key) {
    const auto v = settings.value(key, nlohmann::json());
    return v.is_string() ? v.get<std::string>() : std::string();
  };
  if (!text("title").empty()) gtk_window_set_title(window, text("title").c_str());
  const int width = std::atoi(text("width").c_str()), height = std::atoi(text("height").c_str());
  if (width > 0 && height > 0) {
    width_ = width;
    height_ = height;
    gtk_widget_set_size_request(GTK_WIDGET(view_), width, height);
    gtk_window_resize(window, width, height);
  }
  gtk_window_set_resizable(window, text("resizable") != "no");
  gtk_window_set_decorated(window, text("frame") != "none");
  // The icon is a path inside the archive; an image that cannot be decoded leaves the icon
  // unchanged.
  if (!text("icon").empty()) {
    const auto* archive = engine_.archive();
    std::string data;
    if (archive && archive->Get(text("icon"), data) == ArchiveStatus::kFound) {
      GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
      if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(data.data()), data.size(),
                                  nullptr) &&
          gdk_pixbuf_loader_close(loader, nullptr)) {
        gtk_window_set_icon(window, gdk_pixbuf_loader_get_pixbuf(loader));
      } else {
        gdk_pixbuf_loader_close(loader, nullptr);
      }
      g_object_unref(loader);
    }
  }
}

// Centres the window on its monitor's work area (the page's window.moveTo is ignored).
void WebKitWindow::Centre() {
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkWindow* gdk = gtk_widget_get_window(window_);
  // Uses the monitor holding the window once it has a GDK window, else the primary monitor, else
  // the first one.
  GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk)
                            : gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  int width = width_, height = height_;  // the document's size; GTK's is stale before mapping
  if (width <= 0 || height <= 0) gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
  // For example, an 800x600 window on a 1920x1040 work area at (0,40) goes to (560,260); a window
  // larger than the area is pinned to the area's corner.
  gtk_window_move(GTK_WINDOW(window_), area.x + std::max(0, (area.width - width) / 2),
                  area.y + std::max(0, (area.height - height) / 2));
}

void WebKitWindow::Present() {
  // Runs at most once, and never after Close.
  if (shown_ || closed_) return;
  shown_ = true;
  Centre();  // where the window first appears; the document may move it later
  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

// Sends a script call as {"fn": name, "args": [...]}. Before the shim is ready the call waits in
// waiting_ and goes out when ready arrives.
void WebKitWindow::CallFunction(const std::string& name, std::vector<Value> args) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& a : args) list.push_back(a.ToJson());
  const std::string json = nlohmann::json{{"fn", name}, {"args", list}}.dump(
      -1, ' ', true, nlohmann::json::error_handler_t::replace);
  if (ready_) {
    Evaluate(json);
  } else {
    waiting_.push_back(json);
  }
}

void WebKitWindow::Evaluate(const std::string& json) {
  // ASCII-only JSON is a valid script expression.
  const std::string script = "window.__vellarenaDispatch(" + json + ")";
  // The result is not awaited, so a value or an error from the page function does not come back.
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

// Hides the window, notifies the delegate and stops the loop with 0. It is reached from the close
// operation, from the window manager's delete and from the page's window.close, and it runs only
// once.
void WebKitWindow::Close() {
  if (closed_) return;
  closed_ = true;
  gtk_widget_hide(window_);
  if (delegate_) delegate_->OnClosed();
  engine_.Stop(0);
}

gboolean WebKitWindow::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer) {
  // Response decisions are left to WebKit's default handling.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Archive, about: and data: URIs may be navigated to; other decision types for them, such as
  // new-window requests, are ignored.
  if (uri.rfind("this:", 0) == 0 || uri.rfind("res:", 0) == 0 || uri.rfind("about:", 0) == 0 ||
      uri.rfind("data:", 0) == 0) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  } else if ((uri.rfind("https://", 0) == 0 || uri.rfind("http://", 0) == 0) &&
             webkit_navigation_action_is_user_gesture(action)) {
    // A link the user followed opens in the system browser, never in the window.
    OpenUrl(uri);
  }
  // Every other navigation is refused, including web links followed without a user gesture.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void WebKitWindow::OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* window = static_cast<WebKitWindow*>(self);
  // A new document: script calls wait for its shim to report ready.
  if (event == WEBKIT_LOAD_STARTED) window->ready_ = false;
  if (event != WEBKIT_LOAD_FINISHED) return;
  window->loaded_ = true;
  if (window->showRequested_) window->Present();
}

gboolean WebKitWindow::OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
  // Returning TRUE keeps GTK from destroying the window: Close hides it, and the destructor
  // destroys it later.
  static_cast<WebKitWindow*>(self)->Close();
  return TRUE;
}

void WebKitWindow::OnFolderChosen(GtkNativeDialog* dialog, gint response, gpointer) {
  auto* reply =
      static_cast<WebKitScriptMessageReply*>(g_object_get_data(G_OBJECT(dialog), "reply"));
  gchar* uri = response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(dialog))
                                               : nullptr;
  // A cancelled dialog or a missing URI answers with an empty result string.
  const std::string json = nlohmann::json{{"result", uri ? uri : ""}}.dump(
      -1, ' ', true, nlohmann::json::error_handler_t::replace);
  g_free(uri);
  // A fresh JavaScript context is used only to build the string value for the reply.
  JSCContext* context = jsc_context_new();
  JSCValue* value = jsc_value_new_string(context, json.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  g_object_unref(context);
  g_object_unref(dialog);  // drops the reply with it
}

void WebKitWindow::OnViewClose(WebKitWebView*, gpointer self) {
  static_cast<WebKitWindow*>(self)->Close();
}

}  // namespace

std::unique_ptr<IUiEngine> CreateWebKitEngine() { return std::make_unique<WebKitEngine>(); }

// Captures the top-level window's pixels from the screen, saves them as a PNG and counts the
// distinct RGB colours, ignoring alpha; for example, an all-white window returns 1.
int CaptureWindow(IWindow* window, const std::string& pngPath) {
  auto* webkitWindow = dynamic_cast<WebKitWindow*>(window);
  if (!webkitWindow) return -1;
  GdkWindow* gdk = gtk_widget_get_window(webkitWindow->toplevel());
  if (!gdk) return -1;
  GdkPixbuf* pixbuf =
      gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk), gdk_window_get_height(gdk));
  if (!pixbuf) return -1;
  gdk_pixbuf_save(pixbuf, pngPath.c_str(), "png", nullptr, nullptr);
  std::vector<uint32_t> colours;
  const int channels = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  for (int y = 0; y < gdk_pixbuf_get_height(pixbuf); ++y) {
    for (int x = 0; x < gdk_pixbuf_get_width(pixbuf); ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      // Red, green and blue are packed into one 24-bit key, and sorting followed by unique counts
      // the distinct keys.
      colours.push_back(uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2]);
    }
  }
  g_object_unref(pixbuf);
  std::sort(colours.begin(), colours.end());
  return static_cast<int>(std::unique(colours.begin(), colours.end()) - colours.begin());
}

// Runs a modal folder chooser with no parent window, inside its own nested loop; url stays empty
// unless a folder is accepted.
bool PickFolderNatively(std::string& url) {
  if (!gtk_init_check(nullptr, nullptr)) return false;
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      "Select folder", nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", "_Cancel");
  url.clear();
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
    gchar* uri = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(chooser));
    if (uri) url = uri;
    g_free(uri);
  }
  // After the chooser is released, pending events are drained so the dialog leaves the screen
  // before this returns.
  g_object_unref(chooser);
  while (gtk_events_pending()) gtk_main_iteration();
  return true;
}

}  // namespace vellarena::ui

// The module's single exported entry point: a static table holding the engine factory and the
// folder chooser, valid for as long as the module stays loaded.
extern "C" __attribute__((visibility("default"))) const vellarena::ui::WindowModuleApi*
vellarena_window_module() {
  static const vellarena::ui::WindowModuleApi api{&vellarena::ui::CreateWebKitEngine,
                                                  &vellarena::ui::PickFolderNatively};
  return &api;
}
